#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/tools/unique_fd.h"

namespace vc::cli {

// Thrown when another process watches the folder already, or a folder inside it or around it.
struct AlreadyWatched : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One watcher per folder, for every user and runtime folder: an exclusive flock on the folder
// itself, and a shared one on each folder above it that can be read. So a second watcher of the
// folder (by any of its names: a link, a bind mount), a watcher of a folder inside it and one of a
// folder around it all find it taken; /proc/locks names the process that holds it. Nothing is
// written anywhere, and the locks go with the process, even a killed one. While held, the
// folder's file system is busy: it can be unmounted lazily only (as the desktop does for a card
// pulled out), and the watch lets go of the lock when it finds the folder gone.
//
// A file system that refuses flock on a folder (NFS, some FUSE ones) gets the older lock: a file
// named after the folder's device and inode in watch_lock_dir(), seen only by watchers of the
// same user and runtime folder; fallback() says so.
class WatchLock {
  public:
    // Throws AlreadyWatched, saying which folder and process is in the way, or
    // std::runtime_error when the folder cannot be opened or the lock cannot be made.
    explicit WatchLock(const std::string& folder);

    // What was chosen instead of a lock on the folder itself, for the console; empty when the
    // folder itself is locked.
    const std::string& fallback() const { return fallback_; }

  private:
    void lock_folders_above(const std::string& folder);
    void lock_file_instead(const std::string& folder, int error);

    UniqueFd fd_;
    std::vector<UniqueFd> above_;
    std::string fallback_;
};

// The folder that holds the lock files of folders that cannot be locked themselves: made
// (private to the user) when missing.
std::string watch_lock_dir();

}  // namespace vc::cli
