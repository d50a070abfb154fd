// A finished file reaches the disk before it gets its name, and its folder after, for both kinds
// of output; a file whose data cannot be written out never gets its name. A folder the program
// makes reaches its parent on the disk before anything is written into it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/base/folders.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/convert/converter.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/upload/upload_kind.h"
#include "recording_console.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

// Notes each step with what stood in the output directory at that moment, then does the real one
// (or fails the data step with `data_error`).
class WatchedSync final : public FileSync {
  public:
    explicit WatchedSync(std::string out, int data_error = 0)
        : out_(std::move(out)), data_error_(data_error) {}

    int sync_data(int fd, const std::string& path) override {
        steps.push_back("data " + fs::path(path).filename().string() + " in " + names());
        return data_error_ != 0 ? data_error_ : FileSync::sync_data(fd, path);
    }
    int sync_folder(const std::string& dir) override {
        steps.push_back("folder " + dir + " in " + names());
        return FileSync::sync_folder(dir);
    }

    std::vector<std::string> steps;

  private:
    std::string names() const {
        std::string names;
        for (const auto& name : test::names_in(out_)) {
            // The partial file's letters are random.
            names += (is_partial_file_name(name) ? std::string("partial") : name) + ";";
        }
        return names;
    }

    std::string out_;
    int data_error_;
};

TEST(DurableFinish, DataBeforeTheNameAndTheFolderAfterForBothKinds) {
    test::ScopedWorkingDir cwd;
    const std::string clip = cwd.dir() / "clip.mp4";
    test::make_clip(clip);
    struct Case {
        const OutputKind* kind;
        std::string name;
    };
    for (const Case& c :
         {Case{&edit_kind(), "clip_DR_compatible.mov"}, Case{&upload_kind(), "clip_upload.mp4"}}) {
        SCOPED_TRACE(c.name);
        const test::TempDir out;
        WatchedSync sync(out.str());
        test::RecordingConsole console;
        ConvertOptions options = test::options_for(console);
        options.kind = c.kind;
        options.file_sync = &sync;
        const auto converted = convert_video(clip, out.str(), options);
        ASSERT_TRUE(converted) << converted.reason() << console.err();
        const std::string name = fs::path(converted->path).filename().string();
        EXPECT_EQ(name, c.name);
        ASSERT_EQ(sync.steps.size(), 2u);
        EXPECT_TRUE(sync.steps[0].starts_with("data .clip") &&
                    sync.steps[0].ends_with(" in partial;"))
            << sync.steps[0];
        EXPECT_EQ(sync.steps[1], "folder " + out.str() + " in " + name + ";");
    }
}

TEST(DurableFinish, AFileThatCannotReachTheDiskNeverGetsItsName) {
    test::ScopedWorkingDir cwd;
    const std::string clip = cwd.dir() / "clip.mp4";
    test::make_clip(clip);
    const test::TempDir out;
    WatchedSync sync(out.str(), EIO);
    test::RecordingConsole console;
    ConvertOptions options = test::options_for(console);
    options.file_sync = &sync;
    const auto converted = convert_video(clip, out.str(), options);
    ASSERT_FALSE(converted);
    EXPECT_TRUE(converted.reason().starts_with("Could not write the finished file '"))
        << converted.reason();
    EXPECT_TRUE(converted.reason().ends_with("' to the disk: Input/output error."))
        << converted.reason();
    EXPECT_EQ(test::names_in(out.str()), std::vector<std::string>{});
}

// Notes which folders were forced to disk and what each held then; fails them with `error`.
class FolderSync final : public FileSync {
  public:
    explicit FolderSync(int error = 0) : error_(error) {}
    int sync_folder(const std::string& dir) override {
        std::string names;
        for (const auto& name : test::names_in(dir)) {
            names += name + ";";
        }
        steps.push_back(dir + " holds " + names);
        return error_ != 0 ? error_ : FileSync::sync_folder(dir);
    }
    std::vector<std::string> steps;

  private:
    int error_;
};

// Each level made is in its parent's folder on the disk before the next one is made below it;
// levels already there are not touched.
TEST(DurableFolders, EachLevelMadeIsForcedIntoItsParent) {
    const test::TempDir top;
    fs::create_directory(top / "a");
    test::write_file(top / "file", "");
    const std::string a = top / "a";
    struct Case {
        std::string dir;
        int sync_error;
        std::vector<std::string> steps;
        int error;  // what make_folders says
    };
    const std::vector<Case> cases = {
        {a + "/b/c/", 0, {a + " holds b;", a + "/b holds c;"}, 0},
        {a + "/b/c", 0, {}, 0},
        {top / "file/sub", 0, {}, ENOTDIR},
        {top / "file", 0, {}, EEXIST},
        {a + "/d", EIO, {a + " holds b;d;"}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        FolderSync sync(c.sync_error);
        EXPECT_EQ(make_folders(c.dir, sync).value(), c.error);
        EXPECT_EQ(sync.steps, c.steps);
    }
    EXPECT_TRUE(fs::is_directory(a + "/b/c"));
}

// The converter's Proxy folder is made that way: it is on the disk before the encode starts.
TEST(DurableFolders, TheProxyFolderReachesTheDiskBeforeTheEncode) {
    test::ScopedWorkingDir cwd;
    const std::string clip = cwd.dir() / "clip.mp4";
    test::make_clip(clip);
    const test::TempDir out;
    WatchedSync sync(out.str());
    test::RecordingConsole console;
    ConvertOptions options = test::options_for(console);
    options.proxy = ProxySize::half;
    options.file_sync = &sync;
    const auto converted = convert_video(clip, out.str(), options);
    ASSERT_TRUE(converted) << converted.reason() << console.err();
    ASSERT_FALSE(sync.steps.empty());
    EXPECT_EQ(sync.steps[0], "folder " + out.str() + " in Proxy;");
}

}  // namespace
}  // namespace vc
