/*
 * Sends runs through save_run and load_run and compares what comes back, then gives load_run
 * hand-written JSON to fix what older and broken files yield. An empty string from save_run means
 * it worked, and a loaded run that tests false means there is none to resume. The tests that touch
 * files do so in a temporary directory of their own; the last one changes XDG_DATA_HOME for the
 * whole process and has to put it back.
 */
#include "pipeline/engine/saved_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pipeline/base/text.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/upload/upload_kind.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

TEST(SavedRun, ComesBackAsSavedAndReplacesTheOldFileWhole) {
    const test::TempDir dir;
    // The two folders above the file are not made here, so save_run has to create them itself.
    const std::string path = dir / "data/video-converter/interrupted-run.json";
    SavedRun run{"/media/out",
                 "high",
                 "firefox",
                 {{"/card/a b.mp4", false}, {"https://example.org/v?id=1&x=\"2\"", true}}};
    ASSERT_EQ(save_run(run, path), "");
    // The second save is shorter than the first, so text left over from the longer file would
    // break the parse or bring the second item back.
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
    // The mask drops the set-id and sticky bits, and the comparison is exact: any group or other
    // permission fails it.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    forget_run(path);
    EXPECT_FALSE(load_run(path));
    forget_run(path);  // a second time is harmless
}

// A card's clip keeps its folder of the output's tree across a crash; a file written before items
// had folders still reads, its items going into the output directory itself.
TEST(SavedRun, ItemsKeepTheirOutputFolderAndPartsAndOldFilesStillRead) {
    const test::TempDir dir;
    SavedRun run{"/media/out",
                 "medium",
                 "none",
                 {{"/card/DCIM/100CANON/MVI_0001.MOV", false, "DCIM/100CANON"},
                  {"/card/top.mp4", false},
                  {"/card/DCIM/100GOPRO/GX010042.MP4",
                   false,
                   "DCIM/100GOPRO",
                   {"/card/DCIM/100GOPRO/GX010042.MP4", "/card/DCIM/100GOPRO/GX020042.MP4"}}}};
    ASSERT_EQ(save_run(run, dir / "run.json"), "");
    const auto loaded = load_run(dir / "run.json");
    ASSERT_TRUE(loaded);
    // Whole items are compared, so the one without folder or parts must come back with both still
    // empty.
    EXPECT_EQ(loaded->items, run.items);

    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before load_run opens it.
    std::ofstream(dir / "old.json") << R"({"version": 1, "output_dir": "/o", "quality": "low",
        "items": [{"source": "/v/a.mp4", "address": false}]})";
    const auto old = load_run(dir / "old.json");
    ASSERT_TRUE(old);
    ASSERT_EQ(old->items.size(), 1u);
    EXPECT_EQ(old->items[0].source, "/v/a.mp4");
    EXPECT_EQ(old->items[0].output_subdir, "");
    EXPECT_TRUE(old->items[0].parts.empty());
}

TEST(SavedRun, KeepsThePurposeAndReadsFilesFromBeforeItAsEditRuns) {
    const test::TempDir dir;
    const std::string path = dir / "run.json";
    SavedRun run{"/o", "low", "none", {{"/a.mov", false}}, &upload_kind()};
    ASSERT_EQ(save_run(run, path), "");
    // Under the word the command line and earlier versions use.
    EXPECT_EQ(nlohmann::json::parse(read_text_file(path)).at("purpose"), "upload");
    ASSERT_TRUE(load_run(path));
    // Kinds are compared by address: load_run has to turn the word back into the very object
    // upload_kind() returns.
    EXPECT_EQ(load_run(path)->kind, &upload_kind());

    std::ofstream(path) << R"({"version": 1, "output_dir": "/o", "quality": "low",
                              "cookies": "none", "items": [{"source": "/a.mov"}]})";
    ASSERT_TRUE(load_run(path));
    EXPECT_EQ(load_run(path)->kind, &edit_kind());
}

TEST(SavedRun, AFileThatCannotBeUnderstoodIsNoRun) {
    const test::TempDir dir;
    // An empty file, items of the wrong type, text that is not JSON, and valid JSON without items.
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
    // Copied before the environment changes, as setenv and unsetenv may invalidate the pointer
    // getenv gave.
    const std::string saved = old_data ? old_data : "";
    setenv("XDG_DATA_HOME", "/tmp/data", 1);
    EXPECT_EQ(saved_run_path(), "/tmp/data/video-converter/interrupted-run.json");
    unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(saved_run_path().ends_with("/.local/share/video-converter/interrupted-run.json"));
    // Without an earlier value the unsetenv above has already restored the environment; a variable
    // that was set but empty is set to empty again.
    if (old_data) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    }
}

}  // namespace
}  // namespace vc
