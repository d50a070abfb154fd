// The watch as both front ends use it: what it queues from a real folder, an item held back for
// want of space and queued again once there is, a second watch of the folder refused, and a
// removed folder ending the watch. No tool runs: the outcomes are the front end's to give.
#include "pipeline/jobs/folder_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/kinds.h"
#include "pipeline/sources/watch_lock.h"
#include "recording_console.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file last changed an hour ago: taken at the watch's start without settling.
void write_old(const std::string& path) {
    test::write_file(path, "not really a video");
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// What the watch has told its front end, waited for from the test's thread.
class FrontEnd {
  public:
    FolderWatchEvents events() {
        FolderWatchEvents events;
        events.on_waiting_for_space = [this](const JobItem& item, std::uintmax_t needed) {
            record([&] { waiting_.emplace_back(item.source, needed); });
        };
        events.on_ended = [this](const Failure& why) { record([&] { ended_ = why.reason; }); };
        return events;
    }
    FolderWatch::Queue queue() {
        return [this](std::vector<JobItem> items) {
            record([&] {
                for (auto& item : items) {
                    queued_.push_back(std::move(item.source));
                }
            });
        };
    }
    // Waits up to a minute for `ready`, read under the lock.
    bool wait_until(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, ready);
    }
    std::vector<std::string> queued_;
    std::vector<std::pair<std::string, std::uintmax_t>> waiting_;
    std::optional<std::string> ended_;

  private:
    template <typename Change>
    void record(Change&& change) {
        {
            const std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
};

class FolderWatchTest : public testing::Test {
  protected:
    test::TempDir dir_;
    std::string in_ = dir_ / "in";
    std::string out_ = dir_ / "out";
    test::RecordingConsole console_;
    FrontEnd front_;
    FolderWatchOptions options_{.settle = 100ms, .poll = false, .join_recordings = true};

    void SetUp() override {
        fs::create_directories(in_);
        fs::create_directories(out_);
    }
    std::unique_ptr<FolderWatch> make_watch() {
        return std::make_unique<FolderWatch>(std::vector<std::string>{in_}, out_, default_kind(),
                                             options_, front_.events(), console_);
    }
    static ItemOutcome failed(const std::string& source, std::optional<SpaceShortage> space) {
        ItemOutcome outcome;
        outcome.item = {source, false};
        outcome.result = Failure{"Not enough space", space};
        return outcome;
    }
};

// What is there is queued once, but what was converted before; an item that wanted more space
// than is free waits, said so, and is queued again once the disk has it; one that failed for
// another reason is queued again only when it changes. A second watch of the folder is refused.
TEST_F(FolderWatchTest, QueuesWhatSettlesAndHoldsBackWhatWantsSpace) {
    const std::string clip = in_ + "/clip.mp4";
    write_old(clip);
    write_old(in_ + "/before.mp4");
    test::write_file(out_ + "/before_DR_compatible.mov", "converted by an earlier run");
    const auto watch = make_watch();
    EXPECT_THROW(FolderWatch({in_}, out_, default_kind(), options_, {}, console_), AlreadyWatched);
    std::stop_source stop;
    watch->start(front_.queue(), stop);
    ASSERT_TRUE(front_.wait_until([&] { return front_.queued_.size() == 1; }));
    EXPECT_EQ(front_.queued_[0], clip);

    watch->finished(failed(clip, SpaceShortage{1}));
    ASSERT_TRUE(front_.wait_until([&] { return front_.queued_.size() == 2; }));
    EXPECT_EQ(front_.waiting_, (std::vector<std::pair<std::string, std::uintmax_t>>{{clip, 1}}));
    EXPECT_EQ(front_.queued_[1], clip);

    watch->finished(failed(clip, std::nullopt));
    write_old(in_ + "/next.mp4");
    ASSERT_TRUE(front_.wait_until([&] { return front_.queued_.size() == 3; }));
    EXPECT_EQ(front_.queued_[2], in_ + "/next.mp4");
    stop.request_stop();
    const std::string said = console_.out() + console_.err();
    for (const std::string& line :
         {std::string("Skipped 1 file that is already converted."),
          "'" + clip + "' needs about 1 bytes, ",
          "Space is free again in '" + out_ + "': going on with '" + clip + "'."}) {
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    }
    EXPECT_FALSE(watch->failure());
}

// A folder removed while it is watched ends the watch with the reason, and stops what the front
// end gave it to stop.
TEST_F(FolderWatchTest, ARemovedFolderEndsTheWatch) {
    const auto watch = make_watch();
    std::stop_source stop;
    watch->start(front_.queue(), stop);
    fs::remove_all(in_);
    ASSERT_TRUE(front_.wait_until([&] { return front_.ended_.has_value(); }));
    EXPECT_EQ(*front_.ended_, "The watched folder '" + in_ + "' was removed or moved away.");
    EXPECT_TRUE(stop.stop_requested());
    ASSERT_TRUE(watch->failure());
    EXPECT_EQ(watch->failure()->reason, *front_.ended_);
}

TEST(FolderWatchFolders, OverlappingFoldersAreNamed) {
    EXPECT_EQ(overlapping_folders({"/a/b", "/a/", "/c"}),
              "'/a' and '/a/b' overlap: watch the outer folder alone");
    EXPECT_EQ(overlapping_folders({"/a/b", "/a/bc", "/a//b/"}),
              "'/a/b' and '/a/b' overlap: watch the outer folder alone");
    EXPECT_EQ(overlapping_folders({"/a", "/ab"}), std::nullopt);
}

}  // namespace
}  // namespace vc
