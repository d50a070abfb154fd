#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// Writing a file's data to the disk while the file is still being written. An encode leaves
// gigabytes in memory that the fdatasync before its rename would otherwise wait for all at once;
// asked for a range at a time as the file grows, the kernel writes them beside the encode, and
// the sync at the end finds little left.
namespace vc {

// The kernel's sync_file_range, or a test's stand-in: returns 0, or the errno.
using RangeSync = std::function<int(int fd, off_t from, off_t length, unsigned flags)>;

int kernel_range_sync(int fd, off_t from, off_t length, unsigned flags);

// One file followed as it grows: each whole step written since the last look is handed to the
// kernel to start writing (SYNC_FILE_RANGE_WRITE), in order. A file system that cannot do that
// (EINVAL, ENOSYS, ESPIPE, …) is not asked again: it is the sync at the end that makes the file
// durable, never this.
class GrowingFile {
  public:
    static constexpr off_t STEP = off_t{32} << 20;

    // `fd` must stay open for as long as the object is used.
    explicit GrowingFile(int fd, off_t step = STEP, RangeSync sync = kernel_range_sync);

    // Asks for every whole step between the last one asked for and the file's present size.
    void look();
    // The writer is done: asks for the whole file, whatever is still dirty of it (the end, and
    // what the writer went back and rewrote, as a QuickTime header is).
    void finish();

    // Where the ranges asked for so far end.
    off_t asked_up_to() const { return asked_; }
    bool given_up() const { return given_up_; }

  private:
    void ask(off_t from, off_t length);

    int fd_;
    off_t step_;
    RangeSync sync_;
    off_t asked_ = 0;
    bool given_up_ = false;
};

// Looks at a few growing files every `interval` on a thread of its own, from its making until
// finish() or its end. finish() stops the thread and asks for the rest of each file; an object
// that ends without it (an encode that failed or was stopped) asks for nothing more.
class WritebackWhileWriting {
  public:
    explicit WritebackWhileWriting(
        std::vector<int> fds, std::chrono::milliseconds interval = std::chrono::milliseconds(100),
        off_t step = GrowingFile::STEP, RangeSync sync = kernel_range_sync);
    WritebackWhileWriting(const WritebackWhileWriting&) = delete;
    WritebackWhileWriting& operator=(const WritebackWhileWriting&) = delete;
    ~WritebackWhileWriting();

    void finish();

  private:
    struct Thread;
    std::vector<GrowingFile> files_;
    std::unique_ptr<Thread> thread_;
};

}  // namespace vc
