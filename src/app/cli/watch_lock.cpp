#include "app/cli/watch_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace vc::cli {
namespace {

namespace fs = std::filesystem;

std::runtime_error lock_error(const std::string& what, int error) {
    return std::runtime_error("Cannot make the watch lock " + what + ": " + std::strerror(error) +
                              ".");
}

// One flock of /proc/locks.
struct HeldLock {
    long pid = 0;
    bool exclusive = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// The flocks held now, as /proc/locks lists them ("1: FLOCK ADVISORY WRITE 1234 00:2c:5678 0
// EOF", the device in hex); those waited for ("1: -> FLOCK …") are left out.
std::vector<HeldLock> held_flocks() {
    std::vector<HeldLock> locks;
    std::ifstream list("/proc/locks");
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string number, type, advisory, mode, pid, place;
        if (!(fields >> number >> type >> advisory >> mode >> pid >> place) || type != "FLOCK") {
            continue;
        }
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
            continue;
        }
        locks.push_back({std::strtol(pid.c_str(), nullptr, 10), mode == "WRITE",
                         makedev(major_number, minor_number), static_cast<ino_t>(inode)});
    }
    return locks;
}

// "process 1234 (video-converter-cli)", or "another process" when it cannot be told.
std::string process_text(long pid) {
    if (pid <= 0) {
        return "another process";
    }
    std::string text = "process " + std::to_string(pid);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    if (std::string name; std::getline(comm, name) && !name.empty()) {
        text += " (" + name + ")";
    }
    return text;
}

// The process holding a lock of the kind asked for on the folder open as `fd`.
std::optional<HeldLock> holder_of(int fd, bool exclusive) {
    struct stat folder {};
    if (::fstat(fd, &folder) != 0) {
        return std::nullopt;
    }
    for (const auto& lock : held_flocks()) {
        if (lock.exclusive == exclusive && lock.device == folder.st_dev &&
            lock.inode == folder.st_ino) {
            return lock;
        }
    }
    return std::nullopt;
}

// The folder under `outer` that process `pid` watches (holds an exclusive flock on), or "".
std::string watched_inside(const std::string& outer, long pid) {
    std::vector<HeldLock> watched;
    for (const auto& lock : held_flocks()) {
        if (lock.pid == pid && lock.exclusive) {
            watched.push_back(lock);
        }
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             outer, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::end(it) && !watched.empty(); it.increment(ec)) {
        struct stat folder {};
        if (!it->is_directory(ec) || it->is_symlink(ec) ||
            ::stat(it->path().c_str(), &folder) != 0) {
            continue;
        }
        for (const auto& lock : watched) {
            if (lock.device == folder.st_dev && lock.inode == folder.st_ino) {
                return it->path().string();
            }
        }
    }
    return "";
}

// Why the folder open as `fd` is taken, when its exclusive lock was refused: watched itself, or
// holding a watched folder.
AlreadyWatched taken(const std::string& folder, int fd) {
    if (const auto holder = holder_of(fd, true); holder || !holder_of(fd, false)) {
        return AlreadyWatched("'" + folder + "' is already watched by " +
                              process_text(holder ? holder->pid : 0) + ".");
    }
    const auto inner = holder_of(fd, false);
    const std::string inside = watched_inside(folder, inner->pid);
    return AlreadyWatched("'" + folder + "' holds " +
                          (inside.empty() ? "a folder" : "'" + inside + "'") + ", which " +
                          process_text(inner->pid) +
                          " watches already: stop that watch to watch the folder around it.");
}

}  // namespace

std::string watch_lock_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool has_runtime = runtime && *runtime == '/';
    const std::string dir = has_runtime ? std::string(runtime) + "/video-converter"
                                        : "/tmp/video-converter-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw lock_error("folder '" + dir + "'", errno);
    }
    // In the shared /tmp someone else could have made it first.
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0) {
        throw lock_error("folder '" + dir + "'", errno);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
        throw lock_error("folder '" + dir + "'", EPERM);
    }
    return dir;
}

WatchLock::WatchLock(const std::string& folder) {
    fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) {
        throw std::runtime_error("Cannot watch '" + folder + "': " + std::strerror(errno) + ".");
    }
    lock_folders_above(folder);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    if (errno == EWOULDBLOCK) {
        throw taken(folder, fd_.get());
    }
    lock_file_instead(folder, errno);
}

// A shared lock on each folder above, so that a watch of one of them finds this one; one
// watched refuses this watch. Folders that cannot be read or locked are passed over.
void WatchLock::lock_folders_above(const std::string& folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) {
        return;
    }
    for (fs::path above = real.parent_path(); above != real; above = above.parent_path()) {
        UniqueFd fd(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            above_.push_back(std::move(fd));
        } else if (fd && errno == EWOULDBLOCK) {
            const auto holder = holder_of(fd.get(), true);
            throw AlreadyWatched("'" + folder + "' lies inside '" + above.string() + "', which " +
                                 process_text(holder ? holder->pid : 0) + " watches already.");
        }
        if (above == above.root_path()) {
            break;
        }
    }
}

void WatchLock::lock_file_instead(const std::string& folder, int error) {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        throw lock_error("on '" + folder + "'", errno);
    }
    fd_.reset();  // not held open: it would keep its file system busy for nothing
    const std::string dir = watch_lock_dir();
    const std::string path = dir + "/watch-" + std::to_string(status.st_dev) + "-" +
                             std::to_string(status.st_ino) + ".lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) {
        throw lock_error("'" + path + "'", errno);
    }
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            const auto holder = holder_of(fd_.get(), true);
            throw AlreadyWatched("'" + folder + "' is already watched by " +
                                 process_text(holder ? holder->pid : 0) + ".");
        }
        throw lock_error("'" + path + "'", errno);
    }
    fallback_ = "The file system of '" + folder + "' cannot lock it (" + std::strerror(error) +
                "): its lock is in '" + dir +
                "' instead, where only this user's watchers with the same runtime folder see it.";
}

}  // namespace vc::cli
