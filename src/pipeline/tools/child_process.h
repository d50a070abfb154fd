#pragma once

#include <sys/types.h>

#include <optional>

#include "pipeline/base/unique_fd.h"
#include "pipeline/tools/group_watchdog.h"

namespace vc {

// A spawned tool until it has been reaped. Whatever path leaves its owner early (an exception
// while reading, say), the child is killed and reaped here, so it never outlives the owner. Only
// the thread that owns it signals and reaps it, so a signal never reaches a recycled pid.
class ChildProcess {
  public:
    // With `watchdog`, the child leads a process group of its own that the watchdog ends if the
    // program dies, and signals go to the whole group.
    ChildProcess(pid_t pid, std::optional<GroupWatchdog> watchdog);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // -1 when the kernel cannot give one; then the caller polls with a timeout instead.
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }
    // The wait status; only once reaped.
    int status() const { return status_; }

    void signal(int sig) const;

    // Reaps the child if it has ended. With `block`, waits until it has.
    bool try_reap(bool block);
    void wait() { try_reap(true); }

  private:
    pid_t pid_;
    bool own_group_;
    UniqueFd pidfd_;
    std::optional<GroupWatchdog> watchdog_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace vc
