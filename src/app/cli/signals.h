#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "app/cli/console.h"

namespace vc::cli {

// Ctrl+C, SIGTERM and SIGHUP stop the run the way Cancel does in the window. They are blocked in
// every thread (the threads started later inherit the mask) and one thread waits for them, so the
// stop happens on an ordinary thread rather than in a signal handler. The tools get a clean mask
// when they are started.
class SignalWatcher {
  public:
    // Blocks the signals in the calling thread; call it before any other thread starts.
    SignalWatcher(std::stop_source stop, Console& console);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool interrupted() const { return received_ != 0; }

  private:
    sigset_t signals_{};
    std::atomic<bool> finishing_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

}  // namespace vc::cli
