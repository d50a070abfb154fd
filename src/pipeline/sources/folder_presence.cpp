#include "pipeline/sources/folder_presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vc {
namespace {

// A field of /proc/self/mountinfo with its escapes ("\040" for a space) undone.
std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3') {
            text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// Fills in the mount point, source, type and root of the mount `place.mount_id` from
// /proc/self/mountinfo; false when it is not mounted.
bool read_mount(FolderPlace& place) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string one; fields >> one;) {
            field.push_back(std::move(one));
        }
        if (field.size() < 5 || std::strtoull(field[0].c_str(), nullptr, 10) != place.mount_id) {
            continue;
        }
        place.fs_root = unescaped(field[3]);
        place.mount_point = unescaped(field[4]);
        // Optional fields up to "-", then the type and the source.
        std::size_t dash = 6;
        while (dash < field.size() && field[dash] != "-") {
            ++dash;
        }
        place.fs_type = dash + 1 < field.size() ? unescaped(field[dash + 1]) : "";
        place.source = dash + 2 < field.size() ? unescaped(field[dash + 2]) : "";
        return true;
    }
    return false;
}

}  // namespace

bool FolderPlace::same_mount_as(const FolderPlace& other) const {
    return mount_point == other.mount_point && source == other.source && fs_type == other.fs_type &&
           fs_root == other.fs_root;
}

std::optional<FolderPlace> place_of(const std::string& path) {
    struct statx about {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_MNT_ID, &about) != 0 ||
        !S_ISDIR(about.stx_mode)) {
        return std::nullopt;
    }
    FolderPlace place;
    place.device = makedev(about.stx_dev_major, about.stx_dev_minor);
    place.inode = about.stx_ino;
    // A kernel older than 5.8 gives no mount id: the folder is then never taken as unmounted.
    if (about.stx_mask & STATX_MNT_ID) {
        place.mount_id = about.stx_mnt_id;
        read_mount(place);
    }
    return place;
}

FolderPresence::FolderPresence(std::string path) : path_(std::move(path)) {
    errno = 0;
    auto place = place_of(path_);
    if (!place) {
        throw std::runtime_error("Cannot read the folder '" + path_ +
                                 "': " + std::strerror(errno ? errno : ENOTDIR) + ".");
    }
    place_ = std::move(*place);
}

bool FolderPresence::mount_still_there() const {
    if (place_.mount_id == 0) {
        return true;
    }
    FolderPlace mounted;
    mounted.mount_id = place_.mount_id;
    // Mount ids are used again after an unmount: the same id must show the same mount.
    return read_mount(mounted) && mounted.same_mount_as(place_);
}

FolderPresence::Change FolderPresence::look() {
    const auto now = place_of(path_);
    const bool same_folder = now && now->device == place_.device && now->inode == place_.inode;
    if (!away_) {
        if (same_folder) {
            return Change::none;
        }
        if (mount_still_there()) {
            return Change::removed;
        }
        away_ = true;
        return Change::went_away;
    }
    if (!now || (!same_folder && now->mount_point != place_.mount_point)) {
        return Change::none;  // still away: nothing, or the folder the mount covered
    }
    // The same device and inode are no proof at the same place: a file system mounted after
    // the last one there went may get its device number again (tmpfs, FUSE).
    if (!now->same_mount_as(place_) && now->mount_point == place_.mount_point) {
        return Change::replaced;
    }
    away_ = false;
    place_ = *now;
    return Change::back;
}

}  // namespace vc
