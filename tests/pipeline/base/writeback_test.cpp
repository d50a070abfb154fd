// A file followed as it grows asks the kernel to write it out a whole step at a time, in order,
// and for all of it once the writer is done; a file system that cannot do that is left alone,
// and nothing fails for it.
#include "pipeline/base/writeback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/base/unique_fd.h"
#include "support.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

constexpr off_t STEP = 4096;

struct Asked {
    int fd;
    off_t from;
    off_t length;
    unsigned flags;
    bool operator==(const Asked&) const = default;
};

// Notes every range asked for, answers with the errors it is given in turn (0 after them), and
// passes the asks it answers with 0 on to the kernel, so that the real call is made too.
class Recorder {
  public:
    explicit Recorder(std::vector<int> errors = {}) : errors_(std::move(errors)) {}

    RangeSync sync() {
        return [this](int fd, off_t from, off_t length, unsigned flags) {
            const std::lock_guard lock(mutex_);
            asked_.push_back({fd, from, length, flags});
            const int error = next_ < errors_.size() ? errors_[next_++] : 0;
            return error != 0 ? error : kernel_range_sync(fd, from, length, flags);
        };
    }
    std::vector<Asked> asked() const {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Asked> asked_;
    std::vector<int> errors_;
    std::size_t next_ = 0;
};

// A file being written, as ffmpeg writes its output: appended to through a descriptor of its own.
class Written {
  public:
    explicit Written(const std::string& path)
        : writer_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)),
          follower_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    void grow_to(off_t size) {
        const std::string bytes(static_cast<std::size_t>(size - written_), 'x');
        ASSERT_EQ(::write(writer_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        written_ = size;
    }
    int fd() const { return follower_.get(); }

  private:
    UniqueFd writer_;
    UniqueFd follower_;
    off_t written_ = 0;
};

Asked write_of(int fd, off_t from, off_t length) {
    return {fd, from, length, SYNC_FILE_RANGE_WRITE};
}

TEST(GrowingFile, AsksForEachWholeStepInOrderAndForAllOfItAtTheEnd) {
    const test::TempDir dir;
    Written file(dir / "out.mov");
    Recorder recorder;
    GrowingFile growing(file.fd(), STEP, recorder.sync());
    const int fd = file.fd();

    file.grow_to(1000);
    growing.look();
    EXPECT_EQ(recorder.asked(), std::vector<Asked>{});

    file.grow_to(2 * STEP + 10);
    growing.look();
    growing.look();
    EXPECT_EQ(recorder.asked(),
              (std::vector<Asked>{write_of(fd, 0, STEP), write_of(fd, STEP, STEP)}));

    file.grow_to(5 * STEP);
    growing.look();
    file.grow_to(5 * STEP + 123);
    growing.finish();
    EXPECT_EQ(recorder.asked(),
              (std::vector<Asked>{write_of(fd, 0, STEP), write_of(fd, STEP, STEP),
                                  write_of(fd, 2 * STEP, STEP), write_of(fd, 3 * STEP, STEP),
                                  write_of(fd, 4 * STEP, STEP), write_of(fd, 0, 5 * STEP + 123)}));
    EXPECT_EQ(growing.asked_up_to(), 5 * STEP + 123);
    EXPECT_FALSE(growing.given_up());
}

TEST(GrowingFile, AFileSystemThatCannotIsNotAskedAgainButAnInterruptIsTriedAgain) {
    const struct {
        int error;
        bool given_up;
        std::size_t asks;  // after growing by three steps, two looks and the finish
    } cases[] = {
        {EINVAL, true, 1}, {ENOSYS, true, 1}, {ESPIPE, true, 1},
        {EIO, true, 1},    {EINTR, false, 5},  // the first ask once more, the two others, the
                                               // finish
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const test::TempDir dir;
        Written file(dir / "out.mov");
        Recorder recorder({c.error});
        GrowingFile growing(file.fd(), STEP, recorder.sync());
        file.grow_to(3 * STEP);
        growing.look();
        growing.look();
        growing.finish();
        EXPECT_EQ(growing.given_up(), c.given_up);
        EXPECT_EQ(recorder.asked().size(), c.asks);
    }
}

TEST(WritebackWhileWriting, FollowsEveryFileOnItsOwnThreadUntilFinished) {
    const test::TempDir dir;
    Written output(dir / "out.mov");
    Written proxy(dir / "proxy.mov");
    Recorder recorder;
    WritebackWhileWriting writeback({output.fd(), proxy.fd()}, 1ms, STEP, recorder.sync());
    const auto asked_of = [&](int fd) {
        std::vector<Asked> of;
        for (const Asked& asked : recorder.asked()) {
            if (asked.fd == fd) {
                of.push_back(asked);
            }
        }
        return of;
    };
    output.grow_to(3 * STEP);
    proxy.grow_to(STEP);
    ASSERT_TRUE(test::wait_until(
        [&] { return asked_of(output.fd()).size() == 3 && asked_of(proxy.fd()).size() == 1; },
        10s));
    output.grow_to(3 * STEP + 1);
    writeback.finish();
    EXPECT_EQ(asked_of(output.fd()),
              (std::vector<Asked>{write_of(output.fd(), 0, STEP), write_of(output.fd(), STEP, STEP),
                                  write_of(output.fd(), 2 * STEP, STEP),
                                  write_of(output.fd(), 0, 3 * STEP + 1)}));
    EXPECT_EQ(asked_of(proxy.fd()),
              (std::vector<Asked>{write_of(proxy.fd(), 0, STEP), write_of(proxy.fd(), 0, STEP)}));
}

}  // namespace
}  // namespace vc
