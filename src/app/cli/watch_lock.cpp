#include "app/cli/watch_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vc::cli {
namespace {

std::runtime_error lock_error(const std::string& what, int error) {
    return std::runtime_error("Cannot make the watch lock " + what + ": " + std::strerror(error) +
                              ".");
}

// The process that holds the lock, as the lock file names it: "process 1234
// (video-converter-cli)", or "another process" when the file says nothing yet.
std::string holder_of(int fd) {
    char text[64] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid <= 0) {
        return "another process";
    }
    std::string holder = "process " + std::to_string(pid);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    if (std::string name; std::getline(comm, name) && !name.empty()) {
        holder += " (" + name + ")";
    }
    return holder;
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
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        throw std::runtime_error("Cannot watch '" + folder + "': " + std::strerror(errno) + ".");
    }
    const std::string path = watch_lock_dir() + "/watch-" + std::to_string(status.st_dev) + "-" +
                             std::to_string(status.st_ino) + ".lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) {
        throw lock_error("'" + path + "'", errno);
    }
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw AlreadyWatched("'" + folder + "' is already watched by " + holder_of(fd_.get()) +
                                 ".");
        }
        throw lock_error("'" + path + "'", errno);
    }
    const std::string text = std::to_string(::getpid()) + "\n" + folder + "\n";
    // Written over the last holder's text before cutting it to length, so that the file is never
    // empty for a reader in between.
    if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) {
        throw lock_error("'" + path + "'", errno);
    }
}

}  // namespace vc::cli
