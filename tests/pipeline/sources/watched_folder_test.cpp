// The watched folder with real files, listened to and polled: what is there at the start, a file
// held open half-written, a file moved in, a new subfolder; and what is never a source.
#include "pipeline/sources/watched_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/base/unique_fd.h"
#include "recording_console.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file last changed an hour ago.
void write_old(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    test::write_file(path, "not really a video");
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Takes what a watcher hands out on a thread of its own, counting each file, until it goes.
class Collector {
  public:
    explicit Collector(WatchedFolder& folder)
        : thread_([this, &folder](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  for (const auto& file : folder.next_files(200ms, stop)) {
                      {
                          const std::lock_guard lock(mutex_);
                          ++taken_[file];
                      }
                      changed_.notify_all();
                  }
              }
          }) {}

    // Waits (a while at most) until `file` has been taken; false when it was not.
    bool wait_for(const std::string& file) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return taken_.contains(file); });
    }
    std::map<std::string, int> taken() {
        const std::lock_guard lock(mutex_);
        return taken_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> taken_;
    std::jthread thread_;
};

bool said(const test::RecordingConsole& console, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (console.out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class WatchedFolderTest : public testing::TestWithParam<bool> {};

TEST_P(WatchedFolderTest, TakesWholeFilesOnceAndNothingThatIsNoSource) {
    const bool poll = GetParam();
    const test::TempDir dir;
    const test::TempDir elsewhere;  // the same file system, outside the folder
    const std::string root = dir.str();
    for (const char* there :
         {"old.mp4", "sub/deep.MOV", "sub/memo.m4a", "notes.txt", ".hidden.mp4",
          ".clip_DR_compatible.partial-Ab12Cd.mov", ".Trash-1000/x.mp4", ".cache/y.mp4",
          "$RECYCLE.BIN/z.mp4", "out/made.mp4", "PRIVATE/M4ROOT/SUB/C0001S03.MP4"}) {
        write_old(dir / there);
    }
    test::RecordingConsole console;
    WatchedFolder folder(root, {.settle = 300ms, .poll = poll, .left_out = {dir / "out"}}, console);
    EXPECT_EQ(folder.polling(), poll);
    EXPECT_EQ(
        folder.next_files(10s, {}),
        (std::vector<std::string>{dir / "old.mp4", dir / "sub/deep.MOV", dir / "sub/memo.m4a"}));

    Collector collector(folder);
    // Half written and held open far longer than the settle time.
    const std::string growing = dir / "growing.mp4";
    UniqueFd writer(::open(growing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), "first half ", 11), 11);
    // Moved in, and a new subfolder with a file written in it.
    test::write_file(elsewhere / "moved.mkv", "moved");
    fs::rename(elsewhere / "moved.mkv", dir / "moved.mkv");
    fs::create_directories(dir / "new/deeper");
    test::write_file(dir / "new/deeper/fresh.mp4", "fresh");
    EXPECT_TRUE(collector.wait_for(dir / "moved.mkv"));
    EXPECT_TRUE(collector.wait_for(dir / "new/deeper/fresh.mp4"));
    // A subfolder moved to another place in the tree is still watched there.
    fs::rename(dir / "new/deeper", dir / "sub/deeper");
    test::write_file(dir / "sub/deeper/after.mp4", "after the move");
    EXPECT_TRUE(collector.wait_for(dir / "sub/deeper/after.mp4"));

    ASSERT_TRUE(said(console, "'" + growing + "' is still open for writing; waiting for it."))
        << console.out();
    EXPECT_FALSE(collector.taken().contains(growing));
    ASSERT_EQ(::write(writer.get(), "second half", 11), 11);
    writer.reset();
    EXPECT_TRUE(collector.wait_for(growing));
    EXPECT_EQ(test::read_file(growing), "first half second half");
    // Said once, however often it grew.
    const std::string copying =
        "'" + growing + "' is still being copied (its size changes); waiting for it to settle.";
    const std::string out = console.out();
    EXPECT_NE(out.find(copying), std::string::npos) << out;
    EXPECT_EQ(out.find(copying), out.rfind(copying)) << out;
    // Moved with its folder, it is a file at a new place; a poll may find it last.
    EXPECT_TRUE(collector.wait_for(dir / "sub/deeper/fresh.mp4"));

    // Each once: none was changed after it was taken.
    const std::map<std::string, int> once = {{growing, 1},
                                             {dir / "moved.mkv", 1},
                                             {dir / "new/deeper/fresh.mp4", 1},
                                             {dir / "sub/deeper/after.mp4", 1},
                                             // Moved with its folder: a file at a new place.
                                             {dir / "sub/deeper/fresh.mp4", 1}};
    EXPECT_EQ(collector.taken(), once);
}

INSTANTIATE_TEST_SUITE_P(ListenedAndPolled, WatchedFolderTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Polled" : "Listened"; });

// A file moved in is taken without waiting the settle time when the folder is listened to, here
// through a link to the folder, as which it is named.
TEST(WatchedFolder, AFileMovedInIsTakenAtOnce) {
    const test::TempDir dir;
    const test::TempDir elsewhere;
    const std::string link = elsewhere / "link";
    fs::create_directory_symlink(dir.path(), link);
    test::RecordingConsole console;
    WatchedFolder folder(link, {.settle = std::chrono::hours(1)}, console);
    test::write_file(elsewhere / "clip.mp4", "clip");
    fs::rename(elsewhere / "clip.mp4", dir / "clip.mp4");
    EXPECT_EQ(folder.next_files(20s, {}), std::vector<std::string>{link + "/clip.mp4"});
}

TEST(WatchedFolder, AStopEndsTheWaitAndAMissingFolderIsAnError) {
    const test::TempDir dir;
    test::RecordingConsole console;
    WatchedFolder folder(dir.str(), {}, console);
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(folder.next_files(std::chrono::hours(1), stop.get_token()),
              std::vector<std::string>{});
    EXPECT_THROW(WatchedFolder(dir / "missing", {}, console), std::runtime_error);

    // A folder removed or moved away while it is watched, listened to or polled.
    for (const auto& [poll, moved] : {std::pair{false, false}, {true, false}, {false, true}}) {
        const std::string gone = dir / (poll ? "polled" : moved ? "moved" : "listened");
        fs::create_directory(gone);
        WatchedFolder watched(gone, {.settle = 100ms, .poll = poll}, console);
        if (moved) {
            fs::rename(gone, dir / "moved away");
        } else {
            fs::remove(gone);
        }
        try {
            watched.next_files(20s, {});
            ADD_FAILURE() << "no error for " << gone;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The watched folder '" + gone + "' was removed or moved away.");
        }
    }
}

}  // namespace
}  // namespace vc
