#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/base/console.h"
#include "pipeline/base/result.h"
#include "pipeline/engine/engine.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/output_kind.h"
#include "pipeline/sources/recordings.h"

// Folders watched as a source of items: what each holds and has not been converted yet, then each
// file that arrives there whole, for as long as the watch goes on. The window and the command line
// both watch through it; the command line also runs it over the engine (run_folder_watch).
namespace vc {

// How a watch looks at its folders.
struct FolderWatchOptions {
    // How long a file must stand still before it is taken (WatchOptions::settle).
    std::chrono::milliseconds settle{5000};
    // Read the folders again every settle time instead of listening for changes.
    bool poll = false;
    // The files a camera split one recording into become one item once all of it is there.
    bool join_recordings = true;
};

// What a watch tells its front end, besides the lines for people it says on its console. Any may
// be empty. They come from the watch's threads (one per folder), and on_waiting_for_space from the
// one that calls FolderWatch::finished.
struct FolderWatchEvents {
    // The watch looks at `folder` now: by listening to the kernel, or `polling` it.
    std::function<void(const std::string& folder, bool polling)> on_watching;
    // The item waits alone until `needed` bytes are free in the output directory; other items go
    // on. `needed` is more than was free when it failed, for a disk that filled up during it.
    std::function<void(const JobItem& item, std::uintmax_t needed)> on_waiting_for_space;
    // The folder has gone with its file system (unmounted): it is waited for.
    std::function<void(const std::string& folder)> on_folder_away;
    // The folder is there again, and read again.
    std::function<void(const std::string& folder)> on_folder_back;
    // The watch has ended by itself: a folder was removed, moved away or replaced by another file
    // system, or could not be read. Its threads are ending; no item is queued after this.
    std::function<void(const Failure& why)> on_ended;
};

// Why folders cannot be watched together, in one sentence ("'/a/b' and '/a' overlap: watch the
// outer folder alone"); nothing when they can. A file would come from both, with two places in
// the output's tree.
std::optional<std::string> overlapping_folders(const std::vector<std::string>& folders);

// `path` absolute, normalised, without a trailing slash: how a watch names its folders.
std::string watch_folder_path(const std::string& path);

// The watch of one or more folders (none inside another), holding a lock for each (WatchLock): a
// folder is watched by one process at a time. Their files go out as items, each once (again only
// when it has changed since), those whose output is there already left out, and the output
// directory itself never read when it lies inside a watched folder. An item whose output did not
// fit in the free space is held back alone, and queued again once that much is free; the disk is
// looked at every second. A folder that goes with its file system is waited for, its lock let go
// until it is back; one removed, moved away or replaced ends the watch.
class FolderWatch {
  public:
    // Where each item goes: appended to the front end's run, in this order. Called from the
    // watch's threads.
    using Queue = std::function<void(std::vector<JobItem> items)>;

    // Takes the folders' locks and starts listening (reading nothing yet). Throws AlreadyWatched
    // when another process watches one of them, or one inside or around it, and
    // std::runtime_error when a folder cannot be read or watched. The folders are named as
    // watch_folder_path names them; `output_dir` too.
    FolderWatch(const std::vector<std::string>& folders, std::string output_dir,
                const OutputKind& kind, FolderWatchOptions options, FolderWatchEvents events,
                Console& console);
    // Stops the watch's threads and waits for them; the locks go.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The folders watched, and the output directory, as the watch names them.
    const std::vector<std::string>& folders() const { return roots_; }
    const std::string& output_dir() const { return output_dir_; }

    // Looks at the folders, one thread each, from now until `stop` is requested, and hands
    // `queue` what it finds. A watch that ends by itself (FolderWatchEvents::on_ended) requests
    // `stop`, so that what follows it (a run) ends too. Once only.
    void start(Queue queue, std::stop_source stop);
    // An item the watch queued has ended: one that failed for want of space is held back until
    // there is (or it is converted again when it changes meanwhile); outcomes of other items are
    // passed over. Safe from any thread.
    void finished(const ItemOutcome& outcome);
    // Why the watch ended by itself; nothing while it goes on, or once it was stopped.
    std::optional<Failure> failure() const;

  private:
    struct Folder;
    struct HeldBack {
        JobItem item;
        std::uintmax_t needed = 0;
    };

    // Each folder's thread, until the stop.
    void watch(Folder& folder, std::stop_token stop);
    // Queues what `folder` found that was not converted before; returns how many were.
    std::size_t offer(const std::vector<Recording>& recordings, const std::string& root,
                      const std::stop_token& stop, bool quietly);
    // Queues the items held back that fit in what is free now, in the order they were held back.
    void look_at_space();
    void end(const Failure& why);

    std::vector<std::string> roots_;
    std::string output_dir_;
    const OutputKind& kind_;
    FolderWatchOptions options_;
    FolderWatchEvents events_;
    Console& console_;
    std::vector<std::unique_ptr<Folder>> watched_;
    Queue queue_;
    std::stop_source stop_;

    mutable std::mutex mutex_;
    // The sources queued, held back or being converted, so that a file changed meanwhile is not
    // queued twice.
    std::set<std::string> in_run_;
    std::vector<HeldBack> held_back_;
    std::optional<Failure> failure_;

    // Ended before the folders and their locks go.
    std::vector<std::jthread> threads_;
};

// How a watch over the engine ended.
struct FolderWatchEnd {
    // The items queued that had not been taken when the run stopped.
    std::size_t left = 0;
    // Why the watch ended by itself; nothing when it was stopped.
    std::optional<Failure> failure;
};

// Runs the conversion recipe over what `watch` queues until `stop` or the watch ends by itself
// (which stops the run, a running encode too): each item joins a work list held open under the id
// `add_item` gives it, the front end's record of its items (called from the watch's threads).
// `events` are the engine's, as run_work_list takes them; after each on_item_finished the watch
// hears of the outcome (FolderWatch::finished). What a handler throws ends the run, and is thrown
// again here.
FolderWatchEnd run_folder_watch(FolderWatch& watch, const RunChoices& choices,
                                const JobSettings& settings, const JobEvents& events,
                                const std::function<ItemId(const JobItem& item)>& add_item,
                                std::stop_token stop);

}  // namespace vc
