#include "pipeline/jobs/saved_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "pipeline/base/partial_file.h"
#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/upload/upload_kind.h"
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
    EXPECT_EQ(loaded->items, run.items);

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
    EXPECT_EQ(load_run(path)->kind, &upload_kind());

    std::ofstream(path) << R"({"version": 1, "output_dir": "/o", "quality": "low",
                              "cookies": "none", "items": [{"source": "/a.mov"}]})";
    ASSERT_TRUE(load_run(path));
    EXPECT_EQ(load_run(path)->kind, &edit_kind());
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

// Notes each step with what the folder held then: the folders made, the temporary's data, the
// folder after the rename.
class StepSync final : public FileSync {
  public:
    explicit StepSync(std::string dir) : dir_(std::move(dir)) {}
    int sync_data(int fd, const std::string& path) override {
        steps.push_back("data " + shown(fs::path(path).filename().string()) + " in " + names());
        return FileSync::sync_data(fd, path);
    }
    int sync_folder(const std::string& dir) override {
        steps.push_back("folder " + fs::path(dir).filename().string() + " in " +
                        (dir == dir_ ? names() : ""));
        return FileSync::sync_folder(dir);
    }
    std::vector<std::string> steps;

  private:
    // A temporary's letters are random; a stale or held one's are the test's own.
    static std::string shown(const std::string& name) {
        return name.starts_with(".run.json.") && name != ".run.json.Held00" &&
                       name != ".run.json.Dead00"
                   ? ".run.json.?"
                   : name;
    }
    // In order of what is shown, which the random letters do not change.
    std::string names() const {
        std::set<std::string> shown_names;
        for (const auto& name : test::names_in(dir_)) {
            shown_names.insert(shown(name));
        }
        std::string names;
        for (const auto& name : shown_names) {
            names += name + ";";
        }
        return names;
    }
    std::string dir_;
};

// The file is written through a temporary of its own, forced to disk, renamed, and its folder
// (made first, into its parent on the disk) forced after. Temporaries that killed writers left
// go; one that a writer holds stays, and none is ever read as the file.
TEST(SavedRun, TheTemporaryIsWrittenOutRenamedAndItsFolderWrittenOut) {
    const test::TempDir top;
    const std::string dir = top / "video-converter";
    const std::string path = dir + "/run.json";
    const SavedRun run{"/media/out", "high", "none", {{"/card/a.mp4", false}}};
    StepSync sync(dir);
    ASSERT_EQ(save_run(run, path, sync), "");
    EXPECT_EQ(sync.steps,
              (std::vector<std::string>{"folder " + top.path().filename().string() + " in ",
                                        "data .run.json.? in .run.json.?;",
                                        "folder video-converter in run.json;"}));

    test::write_file(dir + "/.run.json.Dead00", "{\"half\": ");
    test::write_file(dir + "/run.json.tmp", "{}");
    test::write_file(dir + "/.run.json.Held00", "{}");
    const UniqueFd holder(::open((dir + "/.run.json.Held00").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    test::write_file(dir + "/.notes.Dead00", "the user's");
    sync.steps.clear();
    ASSERT_EQ(save_run(run, path, sync), "");
    EXPECT_EQ(sync.steps,
              (std::vector<std::string>{
                  "data .run.json.? in .notes.Dead00;.run.json.?;.run.json.Held00;"
                  "run.json;",
                  "folder video-converter in .notes.Dead00;.run.json.Held00;run.json;"}));
    const auto loaded = load_run(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->items, run.items);

    forget_run(path);
    EXPECT_EQ(test::names_in(dir), (std::vector<std::string>{".notes.Dead00", ".run.json.Held00"}));
}

}  // namespace
}  // namespace vc
