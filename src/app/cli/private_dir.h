#pragma once

#include <filesystem>
#include <string>

#include "pipeline/base/unique_fd.h"

namespace vc::cli {

// This run's own directory for ffmpeg's log and progress files, so copies of the program running
// side by side in one directory never share them. Removed with its content at the end.
//
// A run that is killed cannot remove it, so the run marks it as its own: a file "owner" inside,
// which it holds with an flock for as long as it lives (the lock dies with the process, whatever
// ends it, and a new process with the same id does not inherit it). Each start removes the
// directories of this pattern, of this user, whose owner's lock it can take. A directory without
// the file (one made by an earlier version, or on a file system without locks) is left alone.
class PrivateDir {
  public:
    // Throws std::runtime_error when the directory cannot be made.
    PrivateDir();
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
    UniqueFd owner_;
};

// Removes the directories that killed runs left in `base` (see PrivateDir). Never follows a link;
// leaves every entry that is not a directory of this user with the program's pattern. Returns how
// many it removed.
std::size_t remove_abandoned_private_dirs(const std::filesystem::path& base);

}  // namespace vc::cli
