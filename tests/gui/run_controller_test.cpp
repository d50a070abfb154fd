// The run's file for after a crash, followed through the controller alone: rows that wait for
// their probe keep the loop idle, so what the file says at each step can be read without a tool.
#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/queue_model.h"
#include "gui/run_controller.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/engine/saved_run.h"
#include "pipeline/upload/upload_kind.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> saved_sources(const std::string& path) {
    std::vector<std::string> sources;
    if (const auto run = vc::load_run(path)) {
        for (const vc::JobItem& item : run->items) {
            sources.push_back(item.source);
        }
    }
    return sources;
}

class CrashFileTest : public testing::Test {
  protected:
    const vc::test::TempDir dir;
    const std::string path = dir / "interrupted-run.json";
    QueueModel model;
    RunController run{&model, path};

    vc::ItemId add(const std::string& source) { return model.add({source, false}); }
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
    run.take({a, b, c});
    const std::optional<vc::SavedRun> saved = vc::load_run(path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->output_dir, settings.output_dir);
    EXPECT_EQ(saved->quality, "low");
    EXPECT_EQ(saved->cookies, "firefox");
    EXPECT_EQ(saved->kind, &vc::upload_kind());
    EXPECT_EQ(saved_sources(path),
              (std::vector<std::string>{"/videos/a.mp4", "/videos/b.mp4", "/videos/c.mp4"}));

    const vc::ItemId d = add("/videos/d.mp4");
    ASSERT_TRUE(run.takes_more());
    run.join(d);
    EXPECT_EQ(saved_sources(path), (std::vector<std::string>{"/videos/a.mp4", "/videos/b.mp4",
                                                             "/videos/c.mp4", "/videos/d.mp4"}));

    // Not taken by the loop yet, so it may go.
    EXPECT_TRUE(run.remove({b}));
    EXPECT_EQ(saved_sources(path),
              (std::vector<std::string>{"/videos/a.mp4", "/videos/c.mp4", "/videos/d.mp4"}));

    // Unreadable: the run counts it as failed without trying, and it is no longer unfinished.
    vc::SourceInfo unreadable;
    unreadable.video_problem = "/videos/a.mp4: Invalid data found when processing input";
    run.described(a, unreadable);
    EXPECT_EQ(model.row(a)->state, RowState::failed);
    EXPECT_EQ(saved_sources(path), (std::vector<std::string>{"/videos/c.mp4", "/videos/d.mp4"}));

    std::optional<QueueSummary> summary;
    QObject::connect(&run, &RunController::allFinished,
                     [&](const QueueSummary& all) { summary = all; });
    run.cancel();
    EXPECT_FALSE(run.takes_more());
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.has_value(); }, 60000))
        << "the run had not ended a minute after Cancel";
    EXPECT_FALSE(run.isRunning());
    EXPECT_FALSE(fs::exists(path)) << "kept after the run ended";
    ASSERT_EQ(summary->outcomes.size(), 1u);
    EXPECT_EQ(summary->outcomes[0].id, a);
    EXPECT_EQ(summary->failed(), 1u);
    EXPECT_EQ(model.row(c)->state, RowState::waiting);
    EXPECT_EQ(model.row(d)->state, RowState::waiting);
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

    EXPECT_EQ(model.row(gone)->state, RowState::failed);
    EXPECT_EQ(saved_sources(path), (std::vector<std::string>{"/videos/a.mp4"}));
    EXPECT_EQ(vc::load_run(path)->quality, "high");

    EXPECT_TRUE(run.remove({a}));
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
