#include "app/cli/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "pipeline/base/folders.h"

namespace vc::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = "video-converter-cli-";
constexpr const char* OWNER = "owner";
// The owner file's name until it is locked, so that no start ever meets it unlocked.
constexpr const char* OWNER_UNLOCKED = "owner.new";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// "video-converter-cli-" and the six letters or digits mkdtemp puts in.
bool is_private_dir_name(std::string_view name) {
    return name.size() == PREFIX.size() + 6 && name.starts_with(PREFIX) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(PREFIX.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether the entry `name` of `base_fd` is a directory of this user whose owner is gone: its
// owner file is there and nobody holds its lock. `owner` keeps the lock for the removal.
bool is_abandoned(int base_fd, const char* name, UniqueFd& owner) {
    struct stat status {};
    if (::fstatat(base_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::getuid()) {
        return false;
    }
    const UniqueFd dir(::openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        return false;
    }
    owner.reset(
        ::openat(dir.get(), OWNER, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat file {};
    return owner && ::fstat(owner.get(), &file) == 0 && S_ISREG(file.st_mode) &&
           ::flock(owner.get(), LOCK_EX | LOCK_NB) == 0;
}

// Makes the owner file in `dir` and locks it before it gets its name. Returns the locked
// descriptor, or an empty one where the file system has no locks (the directory then stays
// unmarked). Throws when the file cannot be made.
UniqueFd take_ownership(const fs::path& dir) {
    const std::string unlocked = (dir / OWNER_UNLOCKED).string();
    UniqueFd owner(::open(unlocked.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!owner) {
        throw std::runtime_error("Cannot make '" + unlocked + "': " + std::strerror(errno));
    }
    if (::flock(owner.get(), LOCK_EX | LOCK_NB) != 0) {
        return UniqueFd();
    }
    if (::rename(unlocked.c_str(), (dir / OWNER).c_str()) != 0) {
        throw std::runtime_error("Cannot make '" + (dir / OWNER).string() +
                                 "': " + std::strerror(errno));
    }
    return owner;
}

}  // namespace

std::size_t remove_abandoned_private_dirs(const fs::path& base) {
    const std::unique_ptr<DIR, DirCloser> stream(::opendir(base.c_str()));
    if (!stream) {
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        UniqueFd owner;
        if (is_private_dir_name(entry->d_name) &&
            is_abandoned(::dirfd(stream.get()), entry->d_name, owner)) {
            // remove_all never follows a link inside, and only this user can rename the entry.
            std::error_code ec;
            fs::remove_all(base / entry->d_name, ec);
            removed += ec ? 0 : 1;
        }
    }
    return removed;
}

PrivateDir::PrivateDir() {
    const fs::path base = temporary_folder();
    remove_abandoned_private_dirs(base);
    path_ = make_private_folder(base, std::string(PREFIX));
    std::error_code ec;
    try {
        owner_ = take_ownership(path_);
    } catch (...) {
        fs::remove_all(path_, ec);
        throw;
    }
}

PrivateDir::~PrivateDir() {
    std::error_code ec;
    // The error is dropped because a destructor must not throw.
    fs::remove_all(path_, ec);
}

}  // namespace vc::cli
