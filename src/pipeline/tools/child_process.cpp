/*
 * Signals a spawned tool and collects its wait status once: after a successful waitpid, reaped_
 * turns later signals and reaps into no-ops, because the pid may by then belong to another
 * process.
 */
#include "pipeline/tools/child_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vc {

ChildProcess::ChildProcess(pid_t pid, std::optional<GroupWatchdog> watchdog)
    : pid_(pid), own_group_(watchdog.has_value()), watchdog_(std::move(watchdog)) {
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        signal(SIGKILL);
        wait();
    }
}

void ChildProcess::signal(int sig) const {
    if (!reaped_) {
        ::kill(own_group_ ? -pid_ : pid_, sig);
    }
}

bool ChildProcess::try_reap(bool block) {
    if (reaped_) {
        return true;
    }
    int status = 0;
    pid_t r;
    do {
        // While the child still runs, WNOHANG makes waitpid give 0, so nothing below changes and
        // the result is false.
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
        // Helpers it started into its group go with it.
        if (own_group_) {
            ::kill(-pid_, SIGKILL);
        }
        if (watchdog_) {
            watchdog_->end();
        }
    }
    return reaped_;
}

}  // namespace vc
