// Each failure of a run says what kind it is beside its sentence, however far the item got: the
// front ends decide by the kind, never by the words.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/jobs/conversion_recipe.h"
#include "recording_console.h"
#include "support.h"

namespace vc {
namespace {

TEST(FailureKinds, EachFailureOfARunSaysItsKind) {
    namespace fs = std::filesystem;
    const test::TempDir dir;
    const std::string out = dir / "out";
    fs::create_directories(out);
    test::write_file(dir / "notes.mp4", "not a video\n");
    test::make_clip(dir / "clip.mp4");
    // Long enough that the encoder reports its progress before it ends.
    test::make_clip(dir / "changing.mp4", {.width = 1920,
                                           .height = 1080,
                                           .seconds = 10,
                                           .rate = 25,
                                           .audio = false,
                                           .extra = {"-preset", "ultrafast"}});
    struct Case {
        JobItem item;
        FailureKind kind;
        // A tool ("FFMPEG_PATH") pointed at a file that is not there for the run.
        const char* missing_tool = nullptr;
        // Changes the source once the encoder has begun reading it.
        bool change_source = false;
    };
    const std::vector<Case> cases = {
        {{dir / "missing.mp4", false}, FailureKind::unreadable},
        {{dir / "notes.mp4", false}, FailureKind::unreadable},
        // Nothing listens on port 1 of this machine.
        {{"http://127.0.0.1:1/video", true}, FailureKind::download_failed},
        // The output folder cannot be made where a file stands.
        {{dir / "clip.mp4", false, "notes.mp4"}, FailureKind::other},
        {{dir / "clip.mp4", false}, FailureKind::tool_missing, "FFMPEG_PATH"},
        {{dir / "clip.mp4", false}, FailureKind::tool_missing, "FFPROBE_PATH"},
        {{dir / "changing.mp4", false}, FailureKind::source_changed, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.source +
                     (c.missing_tool ? std::string(" without ") + c.missing_tool : std::string()));
        std::optional<test::ScopedEnvironment> tool;
        if (c.missing_tool) {
            tool.emplace(c.missing_tool, dir / "absent-tool");
        }
        test::RecordingConsole console;
        JobSettings settings;
        settings.output_dir = dir.str();
        settings.log_path = dir / "ffmpeg.log";
        settings.progress_path = dir / "progress.log";
        settings.console = &console;
        std::vector<ItemOutcome> heard;
        JobEvents events;
        events.on_item_finished = [&](ItemId, const ItemOutcome& outcome) {
            heard.push_back(outcome);
        };
        std::atomic<bool> changed = false;
        if (c.change_source) {
            events.on_encode_progress = [&](ItemId, const EncodeProgress&) {
                if (!changed.exchange(true)) {
                    fs::last_write_time(c.item.source,
                                        fs::last_write_time(c.item.source) - std::chrono::hours(1));
                }
            };
        }
        const auto outcomes = run_items({c.item}, {}, settings, events);
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(heard.size(), 1u);
        ASSERT_FALSE(outcomes[0].result);
        EXPECT_EQ(outcomes[0].result.failure().kind, c.kind) << outcomes[0].result.reason();
        EXPECT_EQ(heard[0].result.failure().kind, c.kind);
        EXPECT_EQ(heard[0].result.reason(), outcomes[0].result.reason());
        EXPECT_EQ(changed, c.change_source);
    }
}

// A stop reports the item taken as stopped.
TEST(FailureKinds, AStoppedItemIsOfTheStoppedKind) {
    const test::TempDir dir;
    test::make_clip(dir / "clip.mp4");
    std::stop_source stop;
    JobSettings settings;
    settings.output_dir = dir.str();
    settings.log_path = dir / "ffmpeg.log";
    settings.progress_path = dir / "progress.log";
    test::RecordingConsole console;
    settings.console = &console;
    WorkList list({{dir / "clip.mp4", false}});
    JobEvents events;
    events.on_taken = [&](ItemId) { stop.request_stop(); };
    const auto outcomes = run_work_list(list, {}, settings, events, stop.get_token());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].cancelled);
    EXPECT_EQ(outcomes[0].result.failure().kind, FailureKind::stopped);
}

}  // namespace
}  // namespace vc
