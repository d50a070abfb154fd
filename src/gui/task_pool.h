#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

// A few threads for short tool runs that must not hold up the event thread (probing a file when it
// is added, grabbing its picture). Each task is handed the pool's stop token, which it passes to
// the tools it runs: destroying the pool stops them (their children are killed and reaped by the
// tool runner) and joins every thread, so no task and no child outlives it.
class TaskPool {
  public:
    using Task = std::function<void(std::stop_token stop)>;

    explicit TaskPool(std::size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs `task` on one of the threads, after those submitted before it have started.
    void submit(Task task);
    // Forgets the tasks that have not started yet; those running finish.
    void drop_queued();

  private:
    void work(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Task> queued_;
    // Last, so that the threads are stopped and joined before the queue they read goes.
    std::vector<std::jthread> threads_;
};
