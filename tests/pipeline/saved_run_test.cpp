#include "pipeline/saved_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

TEST(SavedRun, ComesBackAsSavedAndReplacesTheOldFileWhole) {
    const test::TempDir dir;
    const std::string path = dir / "data/video-converter/interrupted-run.json";
    SavedRun run{"/media/out",
                 "high",
                 "firefox",
                 {{"/card/a b.mp4", false}, {"https://example.org/v?id=1&x=\"2\"", true}}};
    ASSERT_EQ(save_run(run, path), "");
    run.items.pop_back();
    ASSERT_EQ(save_run(run, path), "");

    const auto loaded = load_run(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->output_dir, "/media/out");
    EXPECT_EQ(loaded->quality, "high");
    EXPECT_EQ(loaded->cookies, "firefox");
    ASSERT_EQ(loaded->items.size(), 1u);
    EXPECT_EQ(loaded->items[0].source, "/card/a b.mp4");
    EXPECT_FALSE(loaded->items[0].is_address);
    // Nothing is left beside it, and only the user may read what they queued.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()),
                            fs::directory_iterator()),
              1);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    forget_run(path);
    EXPECT_FALSE(load_run(path));
    forget_run(path);  // a second time is harmless
}

TEST(SavedRun, AFileThatCannotBeUnderstoodIsNoRun) {
    const test::TempDir dir;
    for (const char* text : {"", "{\"items\": 3}", "not json", "{\"output_dir\": \"/o\"}"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir / "run.json") << text;
        test::RecordingConsole console;
        EXPECT_FALSE(load_run(dir / "run.json", console));
        EXPECT_NE(console.err().find("Warning: Could not read"), std::string::npos);
    }
}

TEST(SavedRun, LivesUnderTheUsersDataDirectory) {
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const std::string saved = old_data ? old_data : "";
    setenv("XDG_DATA_HOME", "/tmp/data", 1);
    EXPECT_EQ(saved_run_path(), "/tmp/data/video-converter/interrupted-run.json");
    unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(saved_run_path().ends_with("/.local/share/video-converter/interrupted-run.json"));
    if (old_data) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    }
}

}  // namespace
}  // namespace vc
