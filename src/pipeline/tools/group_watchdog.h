#pragma once

#include <sys/types.h>

#include <utility>

#include "pipeline/base/unique_fd.h"

namespace vc {

// Helpers a tool starts into its group (yt-dlp runs ffmpeg) do not inherit the tool's death
// signal, so a group of its own gets a small watcher process: it takes the death signal instead
// and kills the whole group. The watcher is forked before the tool, and the tool tells it the
// group's id itself, through group_fd(), as soon as it leads the group and before it runs: so
// there is no moment in which the program could die and leave the tool's group unwatched. Once
// it knows the group the watcher holds no file descriptor, so that no pipe, log or partial
// file's lock of the program stays open in it. It is killed and reaped by end() or the destructor.
class GroupWatchdog {
  public:
    // Throws std::system_error when it cannot fork.
    GroupWatchdog();
    GroupWatchdog(GroupWatchdog&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), group_fd_(std::move(other.group_fd_)) {}
    GroupWatchdog(const GroupWatchdog&) = delete;
    GroupWatchdog& operator=(const GroupWatchdog&) = delete;
    GroupWatchdog& operator=(GroupWatchdog&&) = delete;
    ~GroupWatchdog() { end(); }

    // Where the group's leader writes its pid (a pid_t) once it leads the group; close-on-exec.
    int group_fd() const { return group_fd_.get(); }
    // Once the leader has been started (or has failed to start), the program's end of group_fd()
    // is no longer needed.
    void close_group_fd() { group_fd_.reset(); }

    void end();

  private:
    pid_t pid_ = -1;
    UniqueFd group_fd_;
};

}  // namespace vc
