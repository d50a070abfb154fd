#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "pipeline/base/unique_fd.h"

namespace vc {

// Thrown when another process watches the folder already, or a folder inside it or around it.
struct AlreadyWatched : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One watcher per folder, for every user and runtime folder: an exclusive flock on a lock file
// named after the folder's device and inode ("video-converter-watch-<dev>-<ino>.lock") in the
// folder every user shares, watch_lock_dir(). So a second watcher of the folder, by any of its
// names (a link, a bind mount), finds it taken. The file holds the watcher's pid and the
// folder's path, from which a watcher of a folder inside or around it sees that it is in the
// way. Nothing stays open on the watched file system, which can be unmounted while it is
// watched, and the lock works on any file system, since the lock file is local.
//
// The file goes with its watcher: removed at the end while still locked. One left by a killed
// watcher is unlocked, and the next watcher of the folder takes it over.
class WatchLock {
  public:
    // Throws AlreadyWatched, saying which folder and process is in the way, or
    // std::runtime_error when the folder cannot be looked at or the lock cannot be made.
    explicit WatchLock(const std::string& folder);
    ~WatchLock();
    WatchLock(const WatchLock&) = delete;
    WatchLock& operator=(const WatchLock&) = delete;

  private:
    void take(const std::string& folder);
    void write_owner(const std::string& real);
    void release();

    UniqueFd fd_;
    std::string path_;
};

// The folder every user shares that holds the lock files: /run/lock when it is a sticky
// world-writable folder, else /tmp (sticky too, so that nobody removes another's file).
std::string watch_lock_dir();

}  // namespace vc
