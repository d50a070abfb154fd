#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "pipeline/base/console.h"
#include "pipeline/base/unique_fd.h"

namespace vc {

// ffmpeg's file while it is being written: a hidden name in the output directory that says it is
// unfinished (".<stem>.partial-XXXXXX<ext>"), made with O_EXCL so that it is ours. The object
// keeps the file open with an exclusive flock for as long as it lives, so that a sweep run by
// another copy of the program can tell it from one that a killed run left behind. The file goes
// when the object does, unless it has been moved to its final name.
//
// The descriptor is close-on-exec: the lock belongs to this process, whose death (even by
// SIGKILL) takes ffmpeg with it, so ffmpeg need not hold a copy.
class PartialFile {
  public:
    // Throws std::system_error when no such file can be made in the directory of `final_path`.
    explicit PartialFile(const std::string& final_path);
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    const std::string& path() const { return path_; }
    // The file, open for writing; -1 once it is moved or removed.
    int fd() const { return fd_.get(); }

    void remove();

    // Moves the file to `target` unless something stands there. Returns 0, or the errno: EEXIST
    // when the name is taken.
    int move_to(const std::string& target);

  private:
    std::string path_;
    UniqueFd fd_;
};

// What makes a finished file outlast a power cut: its data forced to disk before it gets its name,
// then its folder, so that the name is on the disk too. Without the first, a file could show under
// its final name and miss its end after a power cut in the seconds after "done". Tests put in
// their own to see the order.
class FileSync {
  public:
    virtual ~FileSync() = default;
    // Forces the data of the open file `fd` (at `path`) to disk. Returns 0, or the errno.
    virtual int sync_data(int fd, const std::string& path);
    // Forces the directory `dir` (its names) to disk. Returns 0, or the errno.
    virtual int sync_folder(const std::string& dir);
};

// The FileSync that asks the kernel.
FileSync& system_file_sync();

// Whether `name` (a file name, no directory) has the form PartialFile gives its files:
// ".<stem>.partial-XXXXXX.<ext>" with six letters or digits.
bool is_partial_file_name(const std::string& name);

// Removes the partial files in `dir` that no running copy of the program holds: those of a run
// that was killed. Only regular files whose name is_partial_file_name and whose lock can be taken
// are removed; links are never followed and nothing else is touched. Prints one line when it
// removed any ("Removed 2 unfinished files left by an earlier run in '/out'.") and returns how
// many it removed. Never throws for what it finds in the directory.
std::size_t remove_stale_partial_files(const std::string& dir,
                                       Console& console = standard_console());

// remove_stale_partial_files for `dir` and every folder below it: a killed run may have written
// into a subfolder of a card's tree or into a Proxy folder, with other options than this run's.
// The walk stays on the file system of `dir`, never follows a link and passes over hidden folders
// (the program writes into none below `dir`); it lists each folder once
// and looks closer only at names of the partial form, so a big tree costs little more than its
// listing. Prints one line for each folder it removed files from, and returns how many it removed.
// Ends early, between two folders, once `stop` is requested.
std::size_t remove_stale_partial_files_under(const std::string& dir,
                                             Console& console = standard_console(),
                                             std::stop_token stop = {});

// Removes the regular file `name` of the folder `dir_fd` when no process holds its flock, as the
// sweep does with partial files: for the program's other files that live under a lock while they
// are written. Never follows a link. Returns whether it removed the file.
bool remove_if_unlocked(int dir_fd, const std::string& name);

}  // namespace vc
