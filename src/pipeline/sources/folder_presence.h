#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Whether a watched folder is still where it was: there, gone with its file system (unmounted,
// and it may come back), or gone for good.
namespace vc {

// Where a folder lies: its file, and the mount that shows it.
struct FolderPlace {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t mount_id = 0;
    std::string mount_point;
    // What is mounted there ("/dev/sdb1", "server:/export", "tmpfs"), as what type, and which
    // folder of it ("/" but for a bind mount).
    std::string source;
    std::string fs_type;
    std::string fs_root;

    // Whether `other` is the same mount of the same file system, mounted again perhaps.
    bool same_mount_as(const FolderPlace& other) const;
};

// The place of the folder at `path`; nothing when no folder is there or it cannot be looked at.
std::optional<FolderPlace> place_of(const std::string& path);

// Follows one folder by its path. The rule: while the mount that showed the folder is still
// mounted where it was, a path that no longer shows that folder (same device and inode) means it
// was removed, moved away or put in another's place: gone for good. When that mount has gone
// (unmounted, lazily too, or its parent was), the folder is away, and it is back when the path
// shows the same file system (same source, type and folder of it) mounted at the same place
// again, whose device and inode may be new (tmpfs, network shares), or the same folder by
// another mount. Any other file system mounted there is another folder, even with the device
// and inode of the one that went (a device number is given again once it is free).
class FolderPresence {
  public:
    enum class Change {
        none,       // as it was: there, or still away
        went_away,  // its mount has gone
        back,       // away until now, and the same folder is there again
        removed,    // removed or moved away from a file system still mounted
        replaced,   // away until now, and another file system is mounted in its place
    };

    // Throws std::runtime_error when no folder is at `path`.
    explicit FolderPresence(std::string path);

    // Looks at the path again.
    Change look();
    bool away() const { return away_; }

  private:
    bool mount_still_there() const;

    std::string path_;
    FolderPlace place_;
    bool away_ = false;
};

}  // namespace vc
