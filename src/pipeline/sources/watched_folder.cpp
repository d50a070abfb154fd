/*
 * Finds source files arriving anywhere under a folder and hands each out once it has stopped
 * changing and no process it can look into holds it open for writing. next_files() drives the
 * work: scan() and read_events() pass paths to consider(), which keeps them in candidates_, and
 * check_candidates() moves the whole ones to ready_ and notes their stamps in handed_out_, so an
 * unchanged file is not given out twice. Changes come from inotify or, with polling_ set, from
 * rereading the tree. Listening can turn into polling in the middle of a scan, which closes
 * notify_fd_ and empties watched_. No thread runs between calls; events wait in the kernel's queue
 * until the next one.
 */
#include "pipeline/sources/watched_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "pipeline/edit/proxy.h"
#include "pipeline/sources/inputs.h"

namespace vc {

namespace fs = std::filesystem;

namespace {

// File system types from statfs(2) that linux/magic.h does not name everywhere.
constexpr unsigned long CIFS_MAGIC = 0xFF534D42;
constexpr unsigned long SMB2_MAGIC = 0xFE534D42;
constexpr unsigned long FUSE_MAGIC = 0x65735546;
constexpr unsigned long CEPH_MAGIC = 0x00C36400;
constexpr unsigned long NINEP_MAGIC = 0x01021997;
constexpr unsigned long AFS_MAGIC = 0x5346414F;

// How often the watched folder itself is looked at: a removal or an unmount is not always told
// at once (an open file in the folder holds its notification back), or at all (a lazy unmount).
constexpr std::chrono::seconds FOLDER_LOOK{1};

// No IN_MODIFY: growth is noticed by check_candidates(), which stats the candidates again, so a
// long copy does not flood the queue. IN_CREATE is needed for new subfolders, which must be read
// and watched in their turn. IN_IGNORED, IN_UNMOUNT and IN_Q_OVERFLOW arrive without being asked
// for.
constexpr std::uint32_t FOLDER_EVENTS =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MOVE_SELF | IN_DELETE_SELF;

// "5 s", "0.3 s".
std::string seconds_text(std::chrono::milliseconds time) {
    const auto ms = time.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros: for 1050 ms the rest is 50, "1050" without its
        // first digit is "050", and the text becomes "1.05 s". The loop below stops in time
        // because the rest is not zero, so some other digit remains.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += "." + fraction;
    }
    return text + " s";
}

// Picks the process and descriptor entries out of /proc listings, where ".", ".." and names such
// as "self" stand beside them.
bool is_number(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// Whether the descriptor `fd` of process `pid` was opened for writing, as /proc tells.
bool opened_for_writing(const std::string& pid, const char* fd) {
    // If the process has ended or closed the descriptor meanwhile, the stream does not open, the
    // loop never runs and the answer is false.
    std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            const unsigned long flags = std::strtoul(octal.c_str(), nullptr, 8);
            // The access mode is a field of two bits, not a set of flags, so it is masked and
            // compared: octal 0100002 gives 2 (O_RDWR) and counts as writing, 0100000 gives 0
            // (O_RDONLY) and does not.
            return (flags & O_ACCMODE) != O_RDONLY;
        }
    }
    return false;
}

// Folders no source lives in, as folder reading passes them over: hidden ones, trash and the
// like, and a Sony card's proxy folder (PRIVATE/M4ROOT/SUB).
bool is_passed_over(const fs::path& folder) {
    // Only the folder's own name and its parent's are looked at. That is enough for scan(), which
    // goes from the top down and never enters what lies below a folder passed over. The root is
    // not tested, so a hidden folder can be watched when it is the one given.
    return is_skipped_folder_name(folder.filename().string()) ||
           (folder.filename() == "SUB" && folder.parent_path().filename() == "M4ROOT");
}

// unique_ptr does not call its deleter for a null pointer, so a failed opendir() can be held in a
// DirStream and tested.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

}  // namespace

bool is_network_folder(const std::string& dir) {
    struct statfs about {};
    // A folder that cannot be examined counts as local and is listened to.
    if (::statfs(dir.c_str(), &about) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(about.f_type);
    for (const unsigned long network :
         {static_cast<unsigned long>(NFS_SUPER_MAGIC), static_cast<unsigned long>(SMB_SUPER_MAGIC),
          CIFS_MAGIC, SMB2_MAGIC, FUSE_MAGIC, CEPH_MAGIC, NINEP_MAGIC, AFS_MAGIC}) {
        if (type == network) {
            return true;
        }
    }
    return false;
}

std::set<FileIdentity> files_open_for_writing() {
    std::set<FileIdentity> open;
    const DirStream proc(::opendir("/proc"));
    if (!proc) {
        return open;
    }
    while (const dirent* process = ::readdir(proc.get())) {
        if (!is_number(process->d_name)) {
            continue;
        }
        const std::string pid = process->d_name;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        // Another user's processes cannot be read; they go unseen.
        const DirStream fds(::opendir(fd_dir.c_str()));
        if (!fds) {
            continue;
        }
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!is_number(fd->d_name)) {
                continue;
            }
            struct stat file {};
            // stat() follows the /proc link to the open file itself, so the file is known by
            // device and inode whatever name it was opened by. Pipes, sockets and devices are
            // dropped here, before the costlier read of fdinfo.
            if (::stat((fd_dir + "/" + fd->d_name).c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
                opened_for_writing(pid, fd->d_name)) {
                open.insert({file.st_dev, file.st_ino});
            }
        }
    }
    return open;
}

// The root without trailing slashes.
std::string trimmed(std::string root) {
    // Paths from events are built as folder + "/" + name and must equal those scan() finds, since
    // both are keys of candidates_: with root "/v/" an event would say "/v//a.mp4" and a scan
    // "/v/a.mp4". root_ is also compared with the paths in watched_.
    while (root.size() > 1 && root.ends_with('/')) {
        root.pop_back();
    }
    return root;
}

// Members are initialized in the order the class declares them, so root_ is already trimmed when
// presence_ is built from it. Keep root_ declared before presence_.
WatchedFolder::WatchedFolder(std::string root, WatchOptions options, Console& console)
    : root_(trimmed(std::move(root))),
      options_(std::move(options)),
      console_(console),
      presence_(root_) {
    if (const DirStream top(::opendir(root_.c_str())); !top) {
        throw std::runtime_error("Cannot read the folder '" + root_ + "': " + std::strerror(errno) +
                                 ".");
    }
    // Lets a stop request interrupt poll() in next_files(). It is non-blocking, so neither the
    // write in the stop callback nor the read that empties it can hang.
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) {
        throw std::runtime_error(std::string("Cannot watch '") + root_ +
                                 "': " + std::strerror(errno) + ".");
    }
    polling_ = options_.poll;
    if (!polling_ && is_network_folder(root_)) {
        polling_ = true;
        console_.info("'" + root_ + "' is on a network file system: looking for new files every " +
                      seconds_text(options_.settle) + ".");
    }
    start_listening();
    // Listening first, then reading: a file that arrives in between is seen twice, never missed.
    scan(root_, Arrival::initial);
    next_poll_ = Clock::now() + options_.settle;
    next_look_ = Clock::now() + FOLDER_LOOK;
}

WatchedFolder::~WatchedFolder() = default;

// Gives nothing for a file that is gone, cannot be examined or is not a regular file. The identity
// is part of the stamp, so a file replaced by another of equal size and time still counts as
// changed.
std::optional<WatchedFolder::Stamp> WatchedFolder::stamp_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return Stamp{{status.st_dev, status.st_ino},
                 status.st_size,
                 std::chrono::seconds(status.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(status.st_mtim.tv_nsec)};
}

bool WatchedFolder::is_left_out(const std::string& folder) const {
    std::error_code ec;
    for (const auto& left_out : options_.left_out) {
        // Compares what the paths lead to, not their spelling, so a relative path or a link to the
        // same folder matches. When the comparison fails, as for an output folder not made yet,
        // the folder is not left out.
        if (fs::equivalent(folder, left_out, ec)) {
            return true;
        }
    }
    return false;
}

bool WatchedFolder::wanted_file(const std::string& path) const {
    const std::string name = fs::path(path).filename().string();
    return is_source_file_name(name) && !is_skipped_file_name(name) && !is_in_proxy_folder(path);
}

void WatchedFolder::say_if_growing(const std::string& path, Candidate& candidate,
                                   const Stamp& stamp) {
    // Compares with the stamp last kept, so callers must call this before they store the new one.
    // A change of the modification time alone is not reported as copying.
    if (stamp.size != candidate.stamp.size && !candidate.said_copying) {
        candidate.said_copying = true;
        console_.info("'" + path +
                      "' is still being copied (its size changes); waiting for it to settle.");
    }
}

void WatchedFolder::consider(const std::string& path, Arrival arrival) {
    if (!wanted_file(path)) {
        return;
    }
    const auto stamp = stamp_of(path);
    if (!stamp) {
        // Gone, or no longer a regular file: there is nothing left to wait for.
        candidates_.erase(path);
        return;
    }
    // Rescans meet the files already handed out again and again; one with the same stamp stops
    // here. After a change the stamps differ and the file becomes a candidate again.
    if (const auto handed = handed_out_.find(path);
        handed != handed_out_.end() && handed->second == *stamp) {
        return;
    }
    const auto now = Clock::now();
    // An existing candidate is kept as it is. Seen again with the same stamp, it keeps its
    // stable_since; if that were reset, polling at each settle time would start the wait over at
    // each poll.
    const auto [it, added] = candidates_.try_emplace(path);
    Candidate& candidate = it->second;
    if (added || candidate.stamp != *stamp) {
        if (!added) {
            say_if_growing(path, candidate, *stamp);
        }
        candidate.stamp = *stamp;
        candidate.stable_since = now;
    }
    if (arrival == Arrival::moved_in) {
        candidate.moved_in = true;
    }
    if (added && arrival == Arrival::initial) {
        // A file last changed longer than the settle time ago has stood still that long.
        const auto age = std::chrono::system_clock::now().time_since_epoch() - stamp->modified;
        // With a settle time of 5 s, a file changed two minutes ago gets stable_since = now - 5 s
        // and is due at once, while one changed 3 s ago waits the full 5 s from now. A
        // modification time in the future gives a negative age and waits too.
        if (age >= options_.settle) {
            candidate.stable_since = now - options_.settle;
        }
    }
}

void WatchedFolder::scan(const std::string& folder, Arrival arrival) {
    // A list of folders still to read takes the place of recursion, so the depth of the tree does
    // not use up the stack.
    std::vector<std::string> waiting = {folder};
    while (!waiting.empty()) {
        const std::string current = std::move(waiting.back());
        waiting.pop_back();
        // The watch comes before the listing, so a file that appears in between is reported by an
        // event. watch_folder() may set polling_ here; the scan then goes on without adding
        // watches.
        if (!polling_) {
            watch_folder(current);
        }
        std::error_code ec;
        for (auto it = fs::directory_iterator(current, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            const std::string path = it->path().string();
            std::error_code type_ec;
            // Must come before the tests below, which follow links: a link to a folder further up
            // would otherwise send the scan round in circles.
            if (it->is_symlink(type_ec)) {
                continue;
            }
            if (it->is_directory(type_ec)) {
                if (!is_passed_over(it->path()) && !is_left_out(path)) {
                    waiting.push_back(path);
                }
            } else if (it->is_regular_file(type_ec)) {
                consider(path, arrival);
            }
        }
    }
}

void WatchedFolder::watch_folder(const std::string& folder) {
    // The folder given may be a link to where the videos are; links inside it are passed over.
    const std::uint32_t follow = folder == root_ ? 0 : IN_DONT_FOLLOW;
    const int wd =
        ::inotify_add_watch(notify_fd_.get(), folder.c_str(), FOLDER_EVENTS | IN_ONLYDIR | follow);
    if (wd >= 0) {
        // inotify gives the same descriptor for a folder already watched, so scanning a folder
        // again after it moved inside the tree replaces its old path here.
        watched_[wd] = folder;
        return;
    }
    if (errno == ENOSPC || errno == ENOMEM) {
        switch_to_polling(errno == ENOSPC ? "the system's limit of watched folders is reached"
                                          : std::strerror(errno));
    }
    // A folder that went away or cannot be read is passed over, as folder reading does.
}

// Closing the descriptor drops the watches and the events not yet read. The poll set due now makes
// up for those, unless the caller sets next_poll_ later once its own full scan is done.
void WatchedFolder::switch_to_polling(const std::string& why) {
    polling_ = true;
    notify_fd_.reset();
    watched_.clear();
    next_poll_ = Clock::now();
    console_.warning("Cannot listen for changes in '" + root_ + "' (" + why +
                     "): looking for new files every " + seconds_text(options_.settle) +
                     " instead.");
}

// Sets up an empty listener only; the watches are added by scan(), which callers must run on the
// root afterwards. watched_ is emptied along with the old descriptor because watch numbers mean
// nothing to a new one.
void WatchedFolder::start_listening() {
    root_dropped_ = false;
    watched_.clear();
    notify_fd_.reset();
    if (!polling_) {
        notify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!notify_fd_) {
            switch_to_polling(std::strerror(errno));
        }
    }
}

void WatchedFolder::look_at_folder() {
    next_look_ = Clock::now() + FOLDER_LOOK;
    switch (presence_.look()) {
        case FolderPresence::Change::none:
            break;
        case FolderPresence::Change::went_away:
            console_.warning("'" + root_ +
                             "' is no longer there (unmounted?): waiting for it to come back.");
            // Files that were settling are forgotten, but handed_out_ is kept: a file found with
            // the same stamp when the folder is back is not handed out again.
            notify_fd_.reset();
            watched_.clear();
            candidates_.clear();
            return;
        case FolderPresence::Change::back:
            console_.warning("'" + root_ + "' is back: reading it again.");
            start_listening();
            // Read as at the start, so files that have long stood still are due at once instead of
            // waiting a settle time.
            scan(root_, Arrival::initial);
            next_poll_ = Clock::now() + options_.settle;
            return;
        case FolderPresence::Change::removed:
            // Does not return, so control cannot fall into the next case.
            throw_gone();
        case FolderPresence::Change::replaced:
            throw std::runtime_error("Another file system is mounted where the watched folder '" +
                                     root_ + "' was: it is not the folder watched.");
    }
    // There, but its watch was dropped: listening again.
    if (root_dropped_ && !polling_) {
        root_dropped_ = false;
        start_listening();
        scan(root_, Arrival::written);
    }
}

void WatchedFolder::throw_gone() const {
    throw std::runtime_error("The watched folder '" + root_ + "' was removed or moved away.");
}

void WatchedFolder::read_events() {
    alignas(inotify_event) char buffer[16 * 1024];
    // Reads until the non-blocking descriptor has nothing more. The condition is tested each time
    // because handling an event can close the descriptor by switching to polling.
    while (notify_fd_) {
        const ssize_t got = ::read(notify_fd_.get(), buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: the header is 16 bytes and `len` counts the name with its
            // padding, so a name padded to 16 bytes moves `at` on by 32. Stepping on here lets
            // each `continue` below go to the next event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Tested before the lookup, since this event belongs to no watch and its wd is -1.
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: everything is looked at again.
                scan(root_, Arrival::written);
                continue;
            }
            const auto folder = watched_.find(event->wd);
            if (folder == watched_.end()) {
                continue;
            }
            if (folder->second == root_ &&
                (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED))) {
                next_look_ = Clock::now();  // removed, moved or unmounted: looked at at once
            }
            if (event->mask & IN_IGNORED) {
                // The last event of a watch, which the kernel has already removed. The root is
                // noted before the erase, which invalidates `folder`.
                root_dropped_ = root_dropped_ || folder->second == root_;
                watched_.erase(folder);
                continue;
            }
            if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) {
                if (folder->second == root_) {
                    continue;
                }
                // A subfolder moved inside the tree has had its place updated by the rescan of its
                // arrival, which comes first; one moved out names a place that is gone, where
                // nothing is found any more. One removed is forgotten with its IN_IGNORED.
                continue;
            }
            // Without a name the event is about the watched folder itself, not about something in
            // it.
            if (event->len == 0) {
                continue;
            }
            const std::string name = event->name;
            const std::string path = folder->second + "/" + name;
            const Arrival arrival =
                (event->mask & IN_MOVED_TO) ? Arrival::moved_in : Arrival::written;
            if (event->mask & IN_ISDIR) {
                if (!is_passed_over(path) && !is_left_out(path)) {
                    // A new folder is read, not just watched, because files put into it before its
                    // watch existed raise no events. For a folder moved in, its files count as
                    // moved in too.
                    scan(path, arrival);
                }
            } else {
                consider(path, arrival);
            }
            // The switch emptied watched_, so the rest of the buffer refers to watches that no
            // longer exist.
            if (!notify_fd_) {
                return;  // switched to polling meanwhile
            }
        }
    }
}

void WatchedFolder::settle_again(Candidate& candidate, const Stamp& stamp, Clock::time_point now) {
    candidate.stamp = stamp;
    candidate.stable_since = now;
    // The shortcut for files moved in holds only while they stay as they arrived; after a change
    // the full settle time applies.
    candidate.moved_in = false;
}

void WatchedFolder::check_candidates() {
    const auto now = Clock::now();
    // Filled at most once per pass, and only when some candidate has settled, because it means
    // going through /proc for every process.
    std::optional<std::set<FileIdentity>> open;
    for (auto it = candidates_.begin(); it != candidates_.end();) {
        const std::string& path = it->first;
        Candidate& candidate = it->second;
        const auto stamp = stamp_of(path);
        if (!stamp) {
            it = candidates_.erase(it);
            continue;
        }
        if (*stamp != candidate.stamp) {
            say_if_growing(path, candidate, *stamp);
            settle_again(candidate, *stamp, now);
            ++it;
            continue;
        }
        // With a settle time of 5 s, a file stable since 10.0 s is passed over at 14.9 s and goes
        // on at 15.0 s. A file moved in skips the wait but not the checks below.
        if (!candidate.moved_in && now - candidate.stable_since < options_.settle) {
            ++it;
            continue;
        }
        if (!open) {
            open = files_open_for_writing();
        }
        if (open->contains(stamp->identity)) {
            if (!candidate.said_open) {
                candidate.said_open = true;
                console_.info("'" + path + "' is still open for writing; waiting for it.");
            }
            // The wait starts over, so a file held open is looked up in /proc again only after
            // another settle time, not on each pass.
            candidate.stable_since = now;
            candidate.moved_in = false;
            ++it;
            continue;
        }
        // The stamp was read before the look at the open files: a file written and closed in
        // between (a new one just moved in is not waited for) is not the file stamped, and waits
        // to settle as it is now.
        if (const auto now_stamp = stamp_of(path); now_stamp != stamp) {
            if (!now_stamp) {
                it = candidates_.erase(it);
                continue;
            }
            settle_again(candidate, *now_stamp, now);
            ++it;
            continue;
        }
        // `path` refers to the key inside candidates_, so the entry is erased last, after both
        // uses.
        handed_out_[path] = *stamp;
        ready_.push_back(path);
        it = candidates_.erase(it);
    }
}

std::vector<std::string> WatchedFolder::arriving() const {
    std::vector<std::string> files;
    for (const auto& [path, candidate] : candidates_) {
        files.push_back(path);
    }
    return files;
}

std::chrono::milliseconds WatchedFolder::time_to_next_check() const {
    const auto now = Clock::now();
    auto next = next_look_;
    if (polling_) {
        next = std::min(next, next_poll_);
    }
    for (const auto& [path, candidate] : candidates_) {
        // A file moved in is due now, giving a wait of zero. This does not make next_files() spin,
        // because check_candidates() clears moved_in on each candidate it keeps.
        next = std::min(next, candidate.moved_in ? now : candidate.stable_since + options_.settle);
    }
    // Rounded up, so that the check does not come a moment early and find nothing due.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(next - now));
}

std::vector<std::string> WatchedFolder::next_files(std::chrono::milliseconds longest,
                                                   std::stop_token stop) {
    // Each round looks at the folder, polls if due, checks the candidates and only then sleeps
    // until the next of these is due, an event comes or stop is requested. Events only add or
    // update candidates; files are returned by the check in the following round.
    const auto deadline = Clock::now() + longest;
    const int wake = wake_fd_.get();
    // Runs on the thread that requests the stop, or right here if it was requested already; either
    // way the poll() below finds the descriptor readable.
    const std::stop_callback on_stop(stop, [wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    });
    while (true) {
        if (Clock::now() >= next_look_) {
            look_at_folder();
        }
        if (polling_ && !presence_.away() && Clock::now() >= next_poll_) {
            scan(root_, Arrival::written);
            next_poll_ = Clock::now() + options_.settle;
        }
        check_candidates();
        if (!ready_.empty()) {
            // Taking the list leaves ready_ empty, so the next call does not return the same
            // files.
            std::vector<std::string> files = std::exchange(ready_, {});
            std::sort(files.begin(), files.end(), natural_path_less);
            return files;
        }
        const auto now = Clock::now();
        // Tested after the candidates, so files that are whole are still returned when stop was
        // requested or `longest` is zero.
        if (stop.stop_requested() || now >= deadline) {
            return {};
        }
        const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                   time_to_next_check());
        pollfd fds[2] = {{wake, POLLIN, 0}, {notify_fd_.get(), POLLIN, 0}};
        // While nothing is listened to there is no second descriptor, and poll() is told of the
        // first only.
        const int count = notify_fd_ ? 2 : 1;
        // Capped at a minute so that the value fits an int; waking early only costs another round.
        const int timeout = static_cast<int>(std::min<long long>(wait.count(), 60'000));
        // After an interrupting signal the revents are still the zeros set above, so both tests
        // below fail and the loop goes round.
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("Cannot watch '") + root_ +
                                     "': " + std::strerror(errno) + ".");
        }
        if (fds[0].revents & POLLIN) {
            // Reading sets the counter back to zero. Left unread, it would keep the descriptor
            // readable and make each later poll() return at once.
            std::uint64_t count_read = 0;
            [[maybe_unused]] const auto got = ::read(wake, &count_read, sizeof count_read);
        }
        if (count == 2 && (fds[1].revents & POLLIN)) {
            read_events();
        }
    }
}

}  // namespace vc
