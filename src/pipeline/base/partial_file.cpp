#include "pipeline/base/partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"

namespace vc {
namespace {

constexpr std::string_view PARTIAL_TAG = ".partial-";
constexpr std::size_t TAG_LETTERS = 6;

// The directory a path lies in, for messages: "." for a bare name.
std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool is_tag_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A directory stream that is closed when it goes out of scope.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Takes the lock of the partial file `name` in `dir_fd` and removes the file while holding it.
// Returns whether it did.
bool remove_if_abandoned(int dir_fd, const char* name) {
    // O_NONBLOCK: a FIFO under such a name must not keep the sweep waiting for a writer.
    const UniqueFd fd(
        ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;  // a running copy is writing it
    }
    // The name must still be the file that was locked, not one made under it since.
    struct stat named {};
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return false;
    }
    return ::unlinkat(dir_fd, name, 0) == 0;
}

}  // namespace

PartialFile::PartialFile(const std::string& final_path) {
    const auto slash = final_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
    auto [stem, extension] =
        split_extension(slash == std::string::npos ? final_path : final_path.substr(slash + 1));
    // The hidden name is longer than the final one: its stem gives way where the file system's
    // limit would be passed. The random letters keep it unique, the tag recognisable.
    const std::size_t around = 1 + PARTIAL_TAG.size() + TAG_LETTERS + extension.size();
    if (const std::size_t longest = longest_name_in(dir.empty() ? "." : dir);
        stem.size() + around > longest && longest > around) {
        stem = utf8_prefix(stem, longest - around);
    }
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0;; ++attempt) {
        std::string tag;
        for (std::size_t i = 0; i < TAG_LETTERS; ++i) {
            tag += letters[pick(random)];
        }
        // The extension stays last: ffmpeg chooses the container by it.
        std::string path = dir + "." + stem + std::string(PARTIAL_TAG) + tag + extension;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) {
            // Another copy's sweep may have found the file between its making and the lock, and
            // then holds the lock or has already removed the file; either way the name is lost
            // to us, and the next one is tried. A file system without locks cannot be swept
            // either, so the file is used unlocked there.
            const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
            const bool lost = !locked && errno == EWOULDBLOCK;
            struct stat made {};
            if (!lost && ::fstat(fd.get(), &made) == 0 && made.st_nlink > 0) {
                path_ = std::move(path);
                fd_ = std::move(fd);
                return;
            }
            if (attempt == 100) {
                throw std::system_error(EAGAIN, std::generic_category(),
                                        "'" + directory_of(final_path) + "'");
            }
            continue;
        }
        const int error = errno;
        if (error != EEXIST || attempt == 100) {
            throw std::system_error(error, std::generic_category(),
                                    "'" + directory_of(final_path) + "'");
        }
    }
}

PartialFile::~PartialFile() {
    remove();
}

void PartialFile::remove() {
    // Unlinked before the lock goes, so that no sweep finds the file unlocked.
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    fd_.reset();
}

int PartialFile::move_to(const std::string& target) {
    const int error = move_without_replacing(path_, target);
    if (error == 0) {
        path_.clear();
        fd_.reset();
    }
    return error;
}

int FileSync::sync_data(int fd, const std::string&) {
    while (::fdatasync(fd) != 0) {
        // A file system that cannot sync (some network and FUSE ones) says so with EINVAL: there
        // is nothing more to be done for the file there.
        if (errno != EINTR) {
            return errno == EINVAL ? 0 : errno;
        }
    }
    return 0;
}

int FileSync::sync_folder(const std::string& dir) {
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) {
            return errno == EINVAL ? 0 : errno;
        }
    }
    return 0;
}

FileSync& system_file_sync() {
    static FileSync sync;
    return sync;
}

bool is_partial_file_name(const std::string& name) {
    const auto tag = name.rfind(PARTIAL_TAG);
    if (!name.starts_with('.') || tag == std::string::npos || tag < 2) {
        return false;
    }
    const std::size_t letters = tag + PARTIAL_TAG.size();
    const std::size_t dot = letters + TAG_LETTERS;
    if (dot + 1 >= name.size() || name[dot] != '.') {
        return false;
    }
    for (std::size_t i = letters; i < dot; ++i) {
        if (!is_tag_letter(name[i])) {
            return false;
        }
    }
    return name.find('.', dot + 1) == std::string::npos;
}

namespace {

void say_removed(std::size_t removed, const std::string& dir, Console& console) {
    if (removed > 0) {
        console.info("Removed " + std::to_string(removed) + " unfinished file" +
                     (removed == 1 ? "" : "s") + " left by an earlier run in '" + dir + "'.");
    }
}

// Whether the entry `name` of `dir_fd` is a folder of its own, not a link to one.
bool is_real_folder(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct stat status {};
    return ::fstatat(dir_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

// Sweeps the folder `dir`, when it lies on `device`, and adds the folders in it to `below`.
std::size_t sweep_folder(const std::string& dir, bool follow_link, dev_t device,
                         std::vector<std::string>& below) {
    const int fd =
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return 0;
    }
    const std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
    if (!stream) {
        ::close(fd);
        return 0;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_dev != device) {
        return 0;  // another file system mounted below: not this walk's
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (is_partial_file_name(entry->d_name) && remove_if_abandoned(fd, entry->d_name)) {
            ++removed;
        } else if (!name.starts_with('.') && is_real_folder(fd, *entry)) {
            // The program never writes into a hidden folder below the one it writes into (folder
            // reading passes them over), and a home's hidden folders hold most of its files.
            below.push_back((dir.ends_with('/') ? dir : dir + "/") + entry->d_name);
        }
    }
    return removed;
}

}  // namespace

std::size_t remove_stale_partial_files(const std::string& dir, Console& console) {
    const std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) {
        return 0;
    }
    const int dir_fd = ::dirfd(stream.get());
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        if (is_partial_file_name(entry->d_name) && remove_if_abandoned(dir_fd, entry->d_name)) {
            ++removed;
        }
    }
    say_removed(removed, dir, console);
    return removed;
}

std::size_t remove_stale_partial_files_under(const std::string& dir, Console& console,
                                             std::stop_token stop) {
    // By path, one folder open at a time: a deep tree costs no descriptors, and a folder that
    // cannot be reached by a path (deeper than PATH_MAX) cannot hold ffmpeg's file either. The
    // first folder may be reached through a link, as the user named it; none below it is.
    struct stat top {};
    if (::stat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) {
        return 0;
    }
    std::vector<std::string> waiting = {dir};
    std::size_t removed = 0;
    for (bool first = true; !waiting.empty() && !stop.stop_requested(); first = false) {
        const std::string folder = std::move(waiting.back());
        waiting.pop_back();
        const std::size_t here = sweep_folder(folder, first, top.st_dev, waiting);
        say_removed(here, folder, console);
        removed += here;
    }
    return removed;
}

bool remove_if_unlocked(int dir_fd, const std::string& name) {
    return remove_if_abandoned(dir_fd, name.c_str());
}

}  // namespace vc
