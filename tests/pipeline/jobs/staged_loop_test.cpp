// The conversion recipe run by the engine, end to end: downloads and probes read ahead of the
// encode, checks behind it, and a stop at each stage leaving no file and no tool behind (the
// engine's scheduling on its own is engine_test.cpp's). Real ffmpeg, ffprobe and yt-dlp throughout;
// ffprobe goes through a wrapper that can hold the output check open (see hold_ffprobe), which each
// test names in FFPROBE_PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/event_log.h"
#include "http_server.h"
#include "pipeline/base/config.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/media/probe.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ids_of;

std::set<int> children() {
    std::set<int> pids;
    for (const auto& child : test::child_processes(::getpid())) {
        pids.insert(child.first);
    }
    return pids;
}

// What the loop has left running of what it started: the children that were not there `before`
// (the test's web servers were) and do not end within half a minute.
std::vector<std::string> tools_left(const std::set<int>& before) {
    std::vector<std::string> left;
    for (const auto& [pid, name] : test::child_processes(::getpid())) {
        if (!before.contains(pid) && !test::process_ends_within(pid, 30)) {
            left.push_back(name);
        }
    }
    return left;
}

class StagedLoop : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        clips_ = std::make_unique<test::TempDir>();
        // Long enough that the next item's probe or download starts while it encodes.
        test::make_clip(*clips_ / "long.mp4", {.width = 640, .height = 360, .seconds = 2});
        test::make_clip(*clips_ / "short.mp4");
        // Padded, so that a slowed download of it takes many seconds.
        test::make_clip(*clips_ / "big.mp4", {.seconds = 4,
                                              .extra = {"-b:v", "4M", "-maxrate", "4M", "-bufsize",
                                                        "1M", "-x264-params", "filler=1"}});
        server_ = std::make_unique<test::LocalHttpServer>(clips_->str());
    }
    static void TearDownTestSuite() {
        server_.reset();
        clips_.reset();
    }
    void SetUp() override {
        before_ = children();
        fs::create_directory(out_);
        settings_.output_dir = out_;
    }

    // A local item of a copy of a clip, with or without the probe the window makes when a file
    // is added.
    WorkItem local(ItemId id, const std::string& clip, bool probed = false) {
        const std::string path = working_.dir() / (std::to_string(id) + "_" + clip);
        fs::copy_file(*clips_ / clip, path);
        WorkItem item{id, {path, false}, std::nullopt};
        if (probed) {
            test::capture_console(
                [&](Console& sink) { item.source_info = probe_source(path, true, {}, sink); });
        }
        return item;
    }
    static WorkItem address(ItemId id, const std::string& url) { return {id, {url, true}, {}}; }
    // The loop over `list` with the log's events, its console lines kept out of the test's.
    std::vector<ItemOutcome> run(WorkList& list, std::stop_token stop = {}) {
        return run(list, log_.events(), std::move(stop));
    }
    std::vector<ItemOutcome> run(WorkList& list, const JobEvents& events,
                                 std::stop_token stop = {}) {
        std::vector<ItemOutcome> outcomes;
        test::capture_console([&](Console& sink) {
            JobSettings settings = settings_;
            settings.console = &sink;
            outcomes = run_work_list(list, {}, settings, events, stop);
        });
        return outcomes;
    }

    const test::ScopedEnvironment ffprobe_{"FFPROBE_PATH", VC_HOLD_FFPROBE};
    const test::ScopedEnvironment ffmpeg_{"FFMPEG_PATH", std::nullopt};
    test::ScopedWorkingDir working_;
    const std::string out_ = working_.dir() / "out";
    JobSettings settings_;
    test::EventLog log_;
    std::set<int> before_;
    static inline std::unique_ptr<test::TempDir> clips_;
    static inline std::unique_ptr<test::LocalHttpServer> server_;
};

// Encodes at once write logs and progress files of their own: each item's log is its own
// ffmpeg's, the run's log is one of them whole, and no file of an encode is left beside it.
TEST_F(StagedLoop, SeveralEncodesAtOnceKeepTheirOwnLogs) {
    WorkList list;
    for (ItemId id = 0; id < 3; ++id) {
        list.append(local(id, "long.mp4"));
    }
    const fs::path scratch = working_.dir() / "scratch";
    fs::create_directory(scratch);
    settings_.files_at_once = 3;
    settings_.log_path = scratch / "ffmpeg_output.log";
    settings_.progress_path = scratch / "ffmpeg_progress.log";
    settings_.item_log_dir = working_.dir() / "logs";

    const std::vector<ItemOutcome> outcomes = run(list);

    ASSERT_EQ(outcomes.size(), 3U);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.result) << outcome.result.reason();
        const std::string log =
            test::read_file(item_log_path(settings_.item_log_dir, outcome.id, outcome.item));
        EXPECT_NE(log.find(outcome.item.source), std::string::npos) << log;
        for (const auto& other : outcomes) {
            if (other.id != outcome.id) {
                EXPECT_EQ(log.find(other.item.source), std::string::npos) << log;
            }
        }
    }
    EXPECT_EQ(test::name_set_in(scratch.string()), std::set<std::string>{"ffmpeg_output.log"});
}

TEST_F(StagedLoop, PreparesOneAheadAndReportsInTheOrderItemsWereTaken) {
    WorkList list;
    list.append(local(0, "long.mp4"));
    list.append(address(1, server_->url("short.mp4")));
    list.append({2, {working_.dir() / "gone.mp4", false}, std::nullopt});
    list.append(local(3, "long.mp4", true));
    list.append(address(4, server_->url("short.mp4")));
    list.append(local(5, "short.mp4"));

    const std::vector<ItemOutcome> outcomes = run(list);

    ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 2, 3, 4, 5}));
    for (const auto& outcome : outcomes) {
        SCOPED_TRACE(outcome.id);
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_EQ(outcome.result.ok(), outcome.id != 2) << outcome.result.reason();
        EXPECT_TRUE(
            log_.has("finished " + std::to_string(outcome.id) + (outcome.result ? " ok" : "")));
    }
    EXPECT_NE(outcomes[2].result.reason().find("No such file"), std::string::npos)
        << outcomes[2].result.reason();

    // The download of 1 and the probe of 5 ran while the item before them encoded.
    EXPECT_LT(log_.at("download 1"), log_.at("encoded 0"));
    EXPECT_LT(log_.at("taken 5"), log_.at("encoded 4"));
    // Never more than one item ahead of the encoder: 2 waits until 0 has left it, 5 until 3 has.
    EXPECT_GT(log_.at("taken 2"), log_.at("encoded 0"));
    EXPECT_GT(log_.at("taken 5"), log_.at("encoded 3"));
    // A file probed when it was added is taken only when the encoder is free for it.
    EXPECT_GT(log_.at("taken 3"), log_.at("encoded 1"));
    // Each report comes after its check, whichever item encodes meanwhile.
    for (const int id : {0, 1, 3, 4, 5}) {
        EXPECT_GT(log_.at("finished " + std::to_string(id) + " ok"),
                  log_.at("encoded " + std::to_string(id)));
    }

    const auto made = test::names_in(out_);
    EXPECT_EQ(std::count_if(made.begin(), made.end(),
                            [](const std::string& name) { return name.ends_with(".mov"); }),
              5);
    EXPECT_EQ(std::count_if(made.begin(), made.end(),
                            [](const std::string& name) { return name.starts_with("."); }),
              0)
        << "a partial file was left";
    EXPECT_EQ(tools_left(before_), std::vector<std::string>{});
}

// Stops the run once `ready` says so, from a thread of the test's own (as Cancel does).
struct StopWhen {
    std::stop_source stop;
    std::jthread watcher;

    template <typename Ready>
    explicit StopWhen(Ready ready) {
        watcher = std::jthread([this, ready](std::stop_token done) {
            while (!done.stop_requested() && !ready()) {
                std::this_thread::sleep_for(20ms);
            }
            stop.request_stop();
        });
    }
};

bool tool_running(const std::string& name) {
    for (const auto& child : test::child_processes(::getpid())) {
        if (child.second == name) {
            return true;
        }
    }
    return false;
}

TEST_F(StagedLoop, StopWhileTheNextProbeRuns) {
    WorkList list;
    list.append(local(0, "short.mp4"));
    // The wrapper's probe of it waits until it is stopped (see hold_ffprobe).
    const std::string waiting = working_.dir() / "1_waiting.mp4";
    test::write_file(waiting, "not read");
    list.append({1, {waiting, false}, std::nullopt});
    list.append(local(2, "short.mp4"));

    const StopWhen when([&] { return log_.has("finished 0 ok") && tool_running("sleep"); });
    const std::vector<ItemOutcome> outcomes = run(list, when.stop.get_token());

    ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1}));
    EXPECT_TRUE(outcomes[0].result);
    EXPECT_TRUE(outcomes[1].cancelled);
    EXPECT_EQ(list.ids(), std::vector<ItemId>{2});
    EXPECT_EQ(test::names_in(out_).size(), 1u);
    EXPECT_EQ(tools_left(before_), std::vector<std::string>{});
}

TEST_F(StagedLoop, StopWhileThePreviousCheckRuns) {
    test::write_file("hold-check", "");
    WorkList list;
    list.append(local(0, "short.mp4"));
    list.append(local(1, "long.mp4"));
    list.append(local(2, "short.mp4", true));

    const StopWhen when([&] { return log_.has("encode 1") && tool_running("sleep"); });
    const auto started = std::chrono::steady_clock::now();
    const std::vector<ItemOutcome> outcomes = run(list, when.stop.get_token());

    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the held check was not ended";
    ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1}));
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.cancelled) << outcome.id;
    }
    EXPECT_TRUE(test::names_in(out_).empty()) << "a partial file was left";
    EXPECT_EQ(list.ids(), std::vector<ItemId>{2});
    EXPECT_EQ(tools_left(before_), std::vector<std::string>{});
}

TEST_F(StagedLoop, StopWhileTheNextDownloadRuns) {
    const test::LocalHttpServer slow(clips_->str(), {.chunk_bytes = 8192, .pause_ms = 40});
    before_ = children();
    WorkList list;
    list.append(local(0, "short.mp4"));
    list.append(address(1, slow.url("big.mp4")));
    list.append(address(2, slow.url("short.mp4")));

    const StopWhen when([&] { return log_.has("finished 0 ok") && log_.has("progress 1"); });
    const std::vector<ItemOutcome> outcomes = run(list, when.stop.get_token());

    ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1}));
    EXPECT_TRUE(outcomes[0].result);
    EXPECT_TRUE(outcomes[1].cancelled);
    EXPECT_FALSE(log_.has("convert 1"));
    // The converted file of 0 only: nothing of the download.
    EXPECT_EQ(test::names_in(out_).size(), 1u) << test::names_in(out_).back();
    EXPECT_EQ(list.ids(), std::vector<ItemId>{2});
    EXPECT_EQ(tools_left(before_), std::vector<std::string>{});
}

}  // namespace
}  // namespace vc
