#pragma once

#include <sys/types.h>

namespace vc {

// Helpers a tool starts into its group (yt-dlp runs ffmpeg) do not inherit the tool's death
// signal, so a group of its own gets a small watcher process: it takes the death signal instead
// and kills the whole group. It holds no file descriptor, so that no pipe, log or partial file's
// lock of the program stays open in it. It is killed and reaped by end() or the destructor.
class GroupWatchdog {
  public:
    // Throws std::system_error when it cannot fork.
    explicit GroupWatchdog(pid_t group);
    GroupWatchdog(const GroupWatchdog&) = delete;
    GroupWatchdog& operator=(const GroupWatchdog&) = delete;
    ~GroupWatchdog() { end(); }

    void end();

  private:
    pid_t pid_ = -1;
};

}  // namespace vc
