// Each failure of a run says what kind it is beside its sentence, however far the item got: the
// front ends decide by the kind, never by the words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/jobs/conversion_recipe.h"
#include "recording_console.h"
#include "support.h"

namespace vc {
namespace {

TEST(FailureKinds, EachFailureOfARunSaysItsKind) {
    const test::TempDir dir;
    const std::string out = dir / "out";
    std::filesystem::create_directories(out);
    test::write_file(dir / "notes.mp4", "not a video\n");
    test::make_clip(dir / "clip.mp4");
    struct Case {
        JobItem item;
        FailureKind kind;
    };
    const std::vector<Case> cases = {
        {{dir / "missing.mp4", false}, FailureKind::unreadable},
        {{dir / "notes.mp4", false}, FailureKind::unreadable},
        // Nothing listens on port 1 of this machine.
        {{"http://127.0.0.1:1/video", true}, FailureKind::download_failed},
        // The output folder cannot be made where a file stands.
        {{dir / "clip.mp4", false, "notes.mp4"}, FailureKind::other},
    };
    std::vector<JobItem> items;
    for (const auto& one : cases) {
        items.push_back(one.item);
    }
    test::RecordingConsole console;
    JobSettings settings;
    settings.output_dir = dir.str();
    settings.log_path = dir / "ffmpeg.log";
    settings.progress_path = dir / "progress.log";
    settings.console = &console;
    std::vector<ItemOutcome> heard;
    JobEvents events;
    events.on_item_finished = [&](ItemId, const ItemOutcome& outcome) { heard.push_back(outcome); };
    const auto outcomes = run_items(items, {}, settings, events);
    ASSERT_EQ(outcomes.size(), cases.size());
    ASSERT_EQ(heard.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].item.source);
        ASSERT_FALSE(outcomes[i].result);
        EXPECT_EQ(outcomes[i].result.failure().kind, cases[i].kind) << outcomes[i].result.reason();
        EXPECT_EQ(heard[i].result.failure().kind, cases[i].kind);
        EXPECT_EQ(heard[i].result.reason(), outcomes[i].result.reason());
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
