/*
 * Runs queued tasks on a fixed set of threads. Each thread sleeps until a task comes, takes the
 * oldest under the mutex and runs it with the lock released.
 */
#include "gui/task_pool.h"

#include <utility>

TaskPool::TaskPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
    }
}

TaskPool::~TaskPool() {
    // All are asked before the first join, so that they wind down at the same time.
    for (auto& thread : threads_) {
        thread.request_stop();
    }
    threads_.clear();  // joins
}

void TaskPool::submit(Task task) {
    {
        const std::lock_guard lock(mutex_);
        queued_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskPool::drop_queued() {
    const std::lock_guard lock(mutex_);
    queued_.clear();
}

void TaskPool::work(std::stop_token stop) {
    while (true) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // The wait returns whether a task is queued, even after a stop: tasks still queued
            // then are run with the stopped token, and the thread returns once the queue is empty.
            if (!wake_.wait(lock, stop, [this] { return !queued_.empty(); })) {
                return;
            }
            task = std::move(queued_.front());
            queued_.pop_front();
        }
        task(stop);
    }
}
