/*
 * Starts disk writes for growing files from a background thread. Each timed look requests the
 * whole steps added since the last one, and the closing pass requests the entire file. That pass
 * takes no lock on the file objects, so the thread must be joined first.
 */
#include "pipeline/base/writeback.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vc {

int kernel_range_sync(int fd, off_t from, off_t length, unsigned flags) {
    return ::sync_file_range(fd, from, length, flags) == 0 ? 0 : errno;
}

GrowingFile::GrowingFile(int fd, off_t step, RangeSync sync)
    : fd_(fd), step_(step), sync_(std::move(sync)) {}

void GrowingFile::ask(off_t from, off_t length) {
    int error = 0;
    do {
        error = sync_(fd_, from, length, SYNC_FILE_RANGE_WRITE);
    } while (error == EINTR);
    if (error != 0) {
        given_up_ = true;
    }
}

void GrowingFile::look() {
    struct stat status {};
    if (given_up_ || ::fstat(fd_, &status) != 0) {
        return;
    }
    // With a 32 MiB step and 70 MiB written, this asks for 0–32 and 32–64; the last 6 MiB wait.
    while (!given_up_ && asked_ + step_ <= status.st_size) {
        ask(asked_, step_);
        asked_ += step_;
    }
}

void GrowingFile::finish() {
    struct stat status {};
    if (given_up_ || ::fstat(fd_, &status) != 0) {
        return;
    }
    // Pages already clean or under writing cost the kernel nothing here.
    ask(0, status.st_size);
    asked_ = status.st_size;
}

struct WritebackWhileWriting::Thread {
    std::mutex mutex;
    std::condition_variable_any woken;
    // Declared last so it is destroyed first: its destructor stops and joins while the mutex and
    // condition still exist.
    std::jthread thread;
};

WritebackWhileWriting::WritebackWhileWriting(std::vector<int> fds,
                                             std::chrono::milliseconds interval, off_t step,
                                             RangeSync sync)
    : thread_(std::make_unique<Thread>()) {
    for (const int fd : fds) {
        files_.emplace_back(fd, step, sync);
    }
    // Started only once files_ is filled, since the thread walks it.
    thread_->thread = std::jthread([this, interval](std::stop_token stop) {
        std::unique_lock lock(thread_->mutex);
        while (true) {
            // The predicate is never true, so only the interval or a stop request ends the wait.
            thread_->woken.wait_for(lock, stop, interval, [] { return false; });
            if (stop.stop_requested()) {
                return;
            }
            for (GrowingFile& file : files_) {
                file.look();
            }
        }
    });
}

WritebackWhileWriting::~WritebackWhileWriting() = default;

void WritebackWhileWriting::finish() {
    // False on a repeated call, which then only asks again.
    if (thread_->thread.joinable()) {
        thread_->thread.request_stop();
        thread_->thread.join();
    }
    for (GrowingFile& file : files_) {
        file.finish();
    }
}

}  // namespace vc
