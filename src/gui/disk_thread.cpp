/*
 * Runs queued jobs one at a time on a single thread; the destructor sets closing_, wakes the
 * thread and waits until the queue is drained.
 */
#include "gui/disk_thread.h"

#include <utility>

DiskThread::DiskThread() : thread_([this] { work(); }) {}

DiskThread::~DiskThread() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void DiskThread::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void DiskThread::work() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            // Tests the queue, not closing_, so that jobs left at closing still run.
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so that post() need not wait for the job.
        job();
    }
}
