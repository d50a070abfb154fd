#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "pipeline/tools/unique_fd.h"

namespace vc::cli {

// Thrown when another process watches the folder already.
struct AlreadyWatched : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One watcher per folder and user: an exclusive flock on a file named after the folder's device
// and inode ("watch-2049-1835010.lock"), so that every name of the folder (a link, a bind mount)
// comes to the same lock. The files live in $XDG_RUNTIME_DIR/video-converter (else
// /tmp/video-converter-UID), never in the user's folder, and hold the watcher's process id and
// the folder, for the message of the next one. The lock goes with the process, even a killed one.
class WatchLock {
  public:
    // Throws AlreadyWatched, saying which process watches `folder`, or std::runtime_error when the
    // lock cannot be made.
    explicit WatchLock(const std::string& folder);

  private:
    UniqueFd fd_;
};

// The folder that holds the lock files: made (private to the user) when missing.
std::string watch_lock_dir();

}  // namespace vc::cli
