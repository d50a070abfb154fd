#include "app/cli/signals.h"

#include <pthread.h>
#include <string.h>

#include <string>

namespace vc::cli {

SignalWatcher::SignalWatcher(std::stop_source stop, Console& console) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    // The terminal closed: nobody is left to read the run, and it stops as on SIGTERM.
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this, stop, &console]() mutable {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals_, &sig) != 0 || finishing_) {
                return;
            }
            if (received_.exchange(sig) == 0) {
                console.print_line(std::string("Stopping (") + sigabbrev_np(sig) + ")...");
            }
            stop.request_stop();
        }
    });
}

SignalWatcher::~SignalWatcher() {
    // Set before the kill, so that the woken thread returns instead of announcing a stop.
    finishing_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

}  // namespace vc::cli
