#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One thread for the run's small disk jobs, done in the order they were posted: keeping the run's
// file for after a crash, sweeping partial files, reading ffmpeg's log, asking for free space. A
// job left when the object goes is still done before its destructor returns, so that the last
// state of the run's file reaches the disk when the window closes.
class DiskThread {
  public:
    DiskThread();
    // Does the jobs still queued, then joins the thread.
    ~DiskThread();
    DiskThread(const DiskThread&) = delete;
    DiskThread& operator=(const DiskThread&) = delete;

    // Queues `job` and returns at once.
    void post(std::function<void()> job);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    // Last, so that the thread is joined before the queue it reads goes.
    std::thread thread_;
};
