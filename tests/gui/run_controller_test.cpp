// The run's file for after a crash, followed through the controller alone: rows that wait for
// their probe keep the loop idle, so what the file says at each step can be read without a tool.
// The file is written on the run's disk thread, so each step waits for it to say what it should.
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/run_controller.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/jobs/saved_run.h"
#include "pipeline/upload/upload_kind.h"
#include "saved_sources.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

using Sources = std::vector<std::string>;

// Whether the file at `path` comes to hold `sources`, in order, within a generous limit.
bool comes_to_hold(const std::string& path, const Sources& sources) {
    return QTest::qWaitFor([&] { return saved_sources(path) == sources; }, 10000);
}

class CrashFileTest : public testing::Test {
  protected:
    const vc::test::TempDir dir;
    const std::string path = dir / "interrupted-run.json";
    RunController run{path};

    vc::ItemId add(const std::string& source) { return run.add({source, false}); }
};

TEST_F(CrashFileTest, HoldsTheRunsUnfinishedItemsWithItsChoicesUntilItEnds) {
    const vc::ItemId a = add("/videos/a.mp4");
    const vc::ItemId b = add("/videos/b.mp4");
    const vc::ItemId c = add("/videos/c.mp4");
    EXPECT_FALSE(fs::exists(path)) << "kept outside a run";

    vc::JobSettings settings;
    settings.output_dir = dir / "out";
    vc::RunChoices choices;
    choices.quality = "low";
    choices.cookies = "firefox";
    choices.kind = &vc::upload_kind();
    ASSERT_TRUE(run.begin(settings, choices));
    run.line_up({a, b, c});
    ASSERT_TRUE(comes_to_hold(path, {"/videos/a.mp4", "/videos/b.mp4", "/videos/c.mp4"}));
    const std::optional<vc::SavedRun> saved = vc::load_run(path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->output_dir, settings.output_dir);
    EXPECT_EQ(saved->quality, "low");
    EXPECT_EQ(saved->cookies, "firefox");
    EXPECT_EQ(saved->kind, &vc::upload_kind());

    ASSERT_TRUE(run.takes_more());
    add("/videos/d.mp4");
    EXPECT_TRUE(
        comes_to_hold(path, {"/videos/a.mp4", "/videos/b.mp4", "/videos/c.mp4", "/videos/d.mp4"}));

    // Not taken by the loop yet, so it may go.
    EXPECT_TRUE(run.remove({b}));
    EXPECT_TRUE(comes_to_hold(path, {"/videos/a.mp4", "/videos/c.mp4", "/videos/d.mp4"}));

    // Unreadable: the run counts it as failed without trying, and it is no longer unfinished.
    vc::SourceInfo unreadable;
    unreadable.video_problem = "/videos/a.mp4: Invalid data found when processing input";
    run.described(a, unreadable);
    EXPECT_EQ(run.rows().row(a)->state, RowState::failed);
    EXPECT_TRUE(comes_to_hold(path, {"/videos/c.mp4", "/videos/d.mp4"}));

    std::optional<RunOutcome> ended;
    QObject::connect(&run, &RunController::allFinished,
                     [&](const RunOutcome& all) { ended = all; });
    run.cancel();
    EXPECT_FALSE(run.takes_more());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, 60000))
        << "the run had not ended a minute after Cancel";
    EXPECT_FALSE(run.isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(path); }, 10000))
        << "kept after the run ended";
    ASSERT_EQ(ended->outcomes.size(), 1u);
    EXPECT_EQ(ended->outcomes[0].id, a);
    EXPECT_EQ(ended->failed(), 1u);
    EXPECT_EQ(run.rows().row(c)->state, RowState::waiting);
    EXPECT_EQ(run.rows().ids_in({RowState::waiting}).size(), 2u) << "c and d";
}

TEST_F(CrashFileTest, AnInterruptedRunIsKeptUntilItsItemsAreTakenOut) {
    const vc::SavedRun interrupted{
        "/out", "high", "none", {{"/videos/a.mp4"}, {"/videos/gone.mp4"}}, &vc::edit_kind()};
    ASSERT_EQ(vc::save_run(interrupted, path), "");
    const std::optional<vc::SavedRun> loaded = run.interrupted_run();
    ASSERT_TRUE(loaded);
    const vc::ItemId a = add("/videos/a.mp4");
    const vc::ItemId gone = add("/videos/gone.mp4");
    run.mark_failed(gone, "/videos/gone.mp4: No such file");
    run.keep_interrupted(*loaded);

    EXPECT_EQ(run.rows().row(gone)->state, RowState::failed);
    EXPECT_TRUE(comes_to_hold(path, {"/videos/a.mp4"}));
    EXPECT_EQ(vc::load_run(path)->quality, "high");

    EXPECT_TRUE(run.remove({a}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(path); }, 10000));
}

// Each row taken out of a card's worth of rows changes the file; the disk thread writes the first
// change at once and the rest together a second later, never on the event thread.
TEST_F(CrashFileTest, IsWrittenOffTheEventThreadAtMostAboutOnceASecond) {
    struct Write {
        std::thread::id thread;
        std::chrono::steady_clock::time_point at;
        std::size_t items = 0;
        bool removed = false;
    };
    std::mutex mutex;
    std::vector<Write> writes;
    run.watch_saved_run([&](const std::optional<vc::SavedRun>& saved) {
        const std::lock_guard lock(mutex);
        writes.push_back({std::this_thread::get_id(), std::chrono::steady_clock::now(),
                          saved ? saved->items.size() : 0, !saved});
    });
    const auto written = [&] {
        const std::lock_guard lock(mutex);
        return writes;
    };
    std::vector<vc::ItemId> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(add("/card/clip" + std::to_string(i) + ".mp4"));
    }
    vc::JobSettings settings;
    settings.output_dir = dir / "out";
    ASSERT_TRUE(run.begin(settings));
    run.line_up(ids);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(run.remove({ids[static_cast<std::size_t>(i)]}));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto seen = written();
            return !seen.empty() && seen.back().items == 10;
        },
        10000));
    std::vector<Write> seen = written();
    ASSERT_EQ(seen.size(), 2u) << "one write for the run, one for the 30 rows taken out";
    EXPECT_EQ(seen[0].items, 40u);
    EXPECT_GE(seen[1].at - seen[0].at, std::chrono::milliseconds(800));
    for (const Write& write : seen) {
        EXPECT_NE(write.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(saved_sources(path).size(), 10u);

    // The run's end removes the file at once.
    run.cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return written().back().removed; }, 10000));
    EXPECT_FALSE(fs::exists(path));
}

// A change still waiting for its second when the window closes reaches the disk all the same.
TEST(CrashFileClose, TheLastChangeIsWrittenBeforeTheControllerGoes) {
    const vc::test::TempDir dir;
    const std::string path = dir / "interrupted-run.json";
    auto run = std::make_unique<RunController>(path);
    const vc::ItemId a = run->add({"/videos/a.mp4", false});
    const vc::ItemId b = run->add({"/videos/b.mp4", false});
    ASSERT_TRUE(run->begin({}));
    run->line_up({a, b});
    ASSERT_TRUE(run->remove({a}));
    run.reset();
    EXPECT_EQ(saved_sources(path), Sources{"/videos/b.mp4"});
}

}  // namespace
