// A finished file reaches the disk before it gets its name, and its folder after, for both kinds
// of output; a file whose data cannot be written out never gets its name.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vc
