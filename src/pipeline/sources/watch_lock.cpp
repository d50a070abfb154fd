#include "pipeline/sources/watch_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace vc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOCK_PREFIX = "video-converter-watch-";
constexpr std::string_view LOCK_SUFFIX = ".lock";

// Opened without following a link, and without waiting on a FIFO someone put at the name.
constexpr int LOCK_OPEN = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

std::runtime_error lock_error(const std::string& what, int error) {
    return std::runtime_error("Cannot make the watch lock " + what + ": " + std::strerror(error) +
                              ".");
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

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::string lock_name(FileId folder) {
    return std::string(LOCK_PREFIX) + std::to_string(folder.device) + "-" +
           std::to_string(folder.inode) + std::string(LOCK_SUFFIX);
}

// The folder a lock file is named after; nothing for another name.
std::optional<FileId> folder_of_lock(std::string_view name) {
    if (!name.starts_with(LOCK_PREFIX) || !name.ends_with(LOCK_SUFFIX)) {
        return std::nullopt;
    }
    name.remove_prefix(LOCK_PREFIX.size());
    name.remove_suffix(LOCK_SUFFIX.size());
    unsigned long long device = 0, inode = 0;
    const char* end = name.data() + name.size();
    const auto dev = std::from_chars(name.data(), end, device);
    if (dev.ec != std::errc{} || dev.ptr == end || *dev.ptr != '-') {
        return std::nullopt;
    }
    const auto ino = std::from_chars(dev.ptr + 1, end, inode);
    if (ino.ec != std::errc{} || ino.ptr != end) {
        return std::nullopt;
    }
    return FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

std::optional<FileId> id_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileId{status.st_dev, status.st_ino};
}

// What a lock file says: its watcher and the folder it watches ("1234\n/media/card\n").
struct Owner {
    long pid = 0;
    std::string folder;
};

Owner owner_in(int fd) {
    std::string text(8192, '\0');
    const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    Owner owner;
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string::npos) {
        return owner;
    }
    std::from_chars(text.data(), text.data() + line_end, owner.pid);
    owner.folder = text.substr(line_end + 1);
    if (owner.folder.ends_with('\n')) {
        owner.folder.pop_back();
    }
    return owner;
}

// Whether `path` still names the file open as `fd`: one that was removed, or removed and made
// anew, while this process waited for its lock is not the lock any more.
bool still_named(int fd, const std::string& path) {
    struct stat open_file {
    }, named{};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open_file.st_nlink > 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// Whether a watcher holds the lock file open as `fd`. The look takes a shared lock for a moment.
bool is_held(int fd) {
    return ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Takes the exclusive lock of the file open as `fd`; false when a watcher holds it. Watchers
// that look whether it is held take it shared for a moment, which is waited out.
bool lock_exclusive(int fd, const std::string& path) {
    for (int tries = 0; tries < 1000; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK) {
            throw lock_error("'" + path + "'", errno);
        }
        if (is_held(fd)) {
            return false;  // held exclusively: by a watcher
        }
        ::flock(fd, LOCK_UN);
        ::sched_yield();
    }
    return false;
}

// A lock file of another user, which this one cannot open for writing: held, or left by a
// killed watcher and not this user's to take over.
AlreadyWatched held_by_another_user(const std::string& folder, const std::string& path, int error) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | LOCK_OPEN));
    if (fd && is_held(fd.get())) {
        return AlreadyWatched("'" + folder + "' is already watched by " +
                              process_text(owner_in(fd.get()).pid) + ".");
    }
    return AlreadyWatched("'" + folder + "' is already watched by another process, or was: its " +
                          "lock file '" + path + "' is another user's, which cannot be taken " +
                          "over (" + std::strerror(error) + ").");
}

// The folders above `real`, outermost last, with what they are.
struct Above {
    std::string path;
    std::optional<FileId> id;
};

std::vector<Above> folders_above(const fs::path& real) {
    std::vector<Above> above;
    for (fs::path up = real.parent_path(); !up.empty(); up = up.parent_path()) {
        above.push_back({up.string(), id_of(up.string())});
        if (up == up.root_path()) {
            break;
        }
    }
    return above;
}

// Whether the folder another watcher watches, at `other`, lies inside the folder `id`, by its
// path or by one of the folders above it.
bool lies_inside(FileId id, const std::string& real, const std::string& other) {
    if (other.size() > real.size() && other.starts_with(real) &&
        (real == "/" || other[real.size()] == '/')) {
        return true;
    }
    for (const auto& up : folders_above(other)) {
        if (up.id == id) {
            return true;
        }
    }
    return false;
}

// Refuses the watch of `folder` when another watcher holds a folder inside or around it. Each
// watcher looks after taking its own lock, so of two that start at the same moment one sees the
// other at least: both may refuse, never both go on.
void refuse_nested(const std::string& folder, FileId id, const std::string& real,
                   const std::string& own_lock) {
    const std::vector<Above> above = folders_above(real);
    std::error_code ec;
    for (fs::directory_iterator it(watch_lock_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        const auto other = folder_of_lock(it->path().filename().string());
        if (!other || path == own_lock) {
            continue;
        }
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | LOCK_OPEN));
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            !is_held(fd.get())) {
            continue;  // left by a killed watcher, or not a lock
        }
        const Owner owner = owner_in(fd.get());
        for (const auto& up : above) {
            if (up.id == *other || up.path == owner.folder) {
                throw AlreadyWatched("'" + folder + "' lies inside '" + up.path + "', which " +
                                     process_text(owner.pid) + " watches already.");
            }
        }
        if (!owner.folder.empty() && lies_inside(id, real, owner.folder)) {
            throw AlreadyWatched(
                "'" + folder + "' holds '" + owner.folder + "', which " + process_text(owner.pid) +
                " watches already: stop that watch to watch the folder around it.");
        }
    }
}

}  // namespace

std::string watch_lock_dir() {
    struct stat status {};
    if (::stat("/run/lock", &status) == 0 && S_ISDIR(status.st_mode) &&
        (status.st_mode & S_ISVTX) && (status.st_mode & S_IWOTH)) {
        return "/run/lock";
    }
    return "/tmp";
}

WatchLock::WatchLock(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? errno : ENOTDIR;
        throw std::runtime_error("Cannot watch '" + folder + "': " + std::strerror(error) + ".");
    }
    const FileId id{status.st_dev, status.st_ino};
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) {
        real = fs::absolute(folder).lexically_normal();
    }
    path_ = watch_lock_dir() + "/" + lock_name(id);
    take(folder);
    try {
        write_owner(real.string());
        refuse_nested(folder, id, real.string(), path_);
    } catch (...) {
        release();
        throw;
    }
}

WatchLock::~WatchLock() {
    release();
}

// Removed while still locked: a watcher that opened it meanwhile finds, once it has the lock,
// that the name no longer shows it, and starts over.
void WatchLock::release() {
    if (fd_ && still_named(fd_.get(), path_)) {
        ::unlink(path_.c_str());
    }
    fd_.reset();
}

// Takes the lock file of `folder`, made when missing and taken over when its watcher was killed.
void WatchLock::take(const std::string& folder) {
    for (;;) {
        UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | LOCK_OPEN, 0644));
        if (!fd && errno == ELOOP) {
            throw std::runtime_error("Cannot make the watch lock '" + path_ +
                                     "': it is a symbolic link, which is never followed.");
        }
        if (!fd && (errno == EACCES || errno == EPERM)) {
            throw held_by_another_user(folder, path_, errno);
        }
        if (!fd) {
            throw lock_error("'" + path_ + "'", errno);
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            throw lock_error("'" + path_ + "'", errno);
        }
        // Another name of the file would be written through: a file planted there is refused.
        if (!S_ISREG(status.st_mode) || status.st_nlink > 1) {
            throw std::runtime_error("Cannot make the watch lock '" + path_ +
                                     "': something else than a lock file is there.");
        }
        if (!lock_exclusive(fd.get(), path_)) {
            throw AlreadyWatched("'" + folder + "' is already watched by " +
                                 process_text(owner_in(fd.get()).pid) + ".");
        }
        if (still_named(fd.get(), path_)) {
            fd_ = std::move(fd);
            return;
        }
    }
}

void WatchLock::write_owner(const std::string& real) {
    const std::string text = std::to_string(::getpid()) + "\n" + real + "\n";
    // Readable by every user's watcher, whatever the umask.
    (void)::fchmod(fd_.get(), 0644);
    if (::ftruncate(fd_.get(), 0) != 0 ||
        ::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        throw lock_error("'" + path_ + "'", errno);
    }
}

}  // namespace vc
