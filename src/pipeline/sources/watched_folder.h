#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/console.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/sources/folder_presence.h"

// A folder watched for videos that arrive in it, in any of its subfolders, old or new: each is
// handed out once it is whole.
namespace vc {

struct WatchOptions {
    // How long a file's size and modification time must stay as they are before it counts as
    // whole; also how often the folder is read again when it is polled.
    std::chrono::milliseconds settle{5000};
    // Read the folder again every settle time instead of listening to the kernel's notifications,
    // which network file systems do not send for changes made by other machines.
    bool poll = false;
    // Folders under the watched one that are never looked into (an output directory inside it).
    std::vector<std::string> left_out;
};

// Whether `dir` lies on a file system whose changes other machines may make (NFS, SMB, FUSE,
// 9p, Ceph, AFS): the kernel's notifications miss those.
bool is_network_folder(const std::string& dir);

// The files (device and inode) that some process this user may look at holds open for writing,
// read from /proc.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
std::set<FileIdentity> files_open_for_writing();

// Watches one folder and all its subfolders (leaving out hidden ones, trash, a Sony card's proxy
// folder, as folder reading does, and links) for video files. A file is handed out once no local
// program has it open for writing and its size and modification time have not changed for the
// settle time; a file moved in from elsewhere counts at once. The files there at the start are
// handed out the same way (one not changed for the settle time at once). A file is handed out again
// only when it has changed since. Not safe to share between threads.
class WatchedFolder {
  public:
    // Starts listening (or polling). Throws std::runtime_error when the folder cannot be read.
    WatchedFolder(std::string root, WatchOptions options, Console& console);
    ~WatchedFolder();
    WatchedFolder(const WatchedFolder&) = delete;
    WatchedFolder& operator=(const WatchedFolder&) = delete;

    const std::string& root() const { return root_; }
    // Whether the folder is gone with its file system (unmounted), waited for.
    bool away() const { return presence_.away(); }
    // Whether the folder is read again every settle time rather than listened to.
    bool polling() const { return polling_; }

    // The files that have become whole, as paths under the root, in natural order; waits for the
    // first of them up to `longest`, or until `stop`. Empty when none came. Throws
    // std::runtime_error when the folder itself has been removed or moved away, or another
    // file system is mounted where it was.
    std::vector<std::string> next_files(std::chrono::milliseconds longest, std::stop_token stop);
    // The files seen that are not whole yet (being written, held open, or settling), as paths
    // under the root.
    std::vector<std::string> arriving() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Stamp {
        FileIdentity identity;
        off_t size = 0;
        std::chrono::nanoseconds modified{};
        bool operator==(const Stamp&) const = default;
    };
    // How a file came to be looked at: there at the start, written in place, or moved in.
    enum class Arrival { initial, written, moved_in };
    struct Candidate {
        Stamp stamp;
        Clock::time_point stable_since;
        bool moved_in = false;
        bool said_open = false;
        bool said_copying = false;
    };

    static std::optional<Stamp> stamp_of(const std::string& path);
    bool is_left_out(const std::string& folder) const;
    bool wanted_file(const std::string& path) const;
    // Says once of a candidate whose size has changed that it is still being copied.
    void say_if_growing(const std::string& path, Candidate& candidate, const Stamp& stamp);
    // A candidate found changed (or no longer the file stamped) waits to settle as it is now.
    static void settle_again(Candidate& candidate, const Stamp& stamp, Clock::time_point now);
    // Looks at a file that has appeared or changed.
    void consider(const std::string& path, Arrival arrival);
    // Reads `folder` and its subfolders for files, watching each folder when listening.
    void scan(const std::string& folder, Arrival arrival);
    void watch_folder(const std::string& folder);
    void switch_to_polling(const std::string& why);
    void start_listening();
    void read_events();
    // Looks whether the folder is still there, and says what changed.
    void look_at_folder();
    [[noreturn]] void throw_gone() const;
    // Moves the candidates that are whole now to ready_.
    void check_candidates();
    // How long until a candidate is due, or a poll.
    std::chrono::milliseconds time_to_next_check() const;

    std::string root_;
    WatchOptions options_;
    Console& console_;
    bool polling_ = false;
    UniqueFd notify_fd_;
    UniqueFd wake_fd_;
    std::map<int, std::string> watched_;
    std::map<std::string, Candidate> candidates_;
    // What each file handed out was when it was handed out.
    std::map<std::string, Stamp> handed_out_;
    std::vector<std::string> ready_;
    Clock::time_point next_poll_;
    FolderPresence presence_;
    Clock::time_point next_look_;
    // The root's own watch was dropped (IN_IGNORED) while it may still be there.
    bool root_dropped_ = false;
};

}  // namespace vc
