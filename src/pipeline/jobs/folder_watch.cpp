#include "pipeline/jobs/folder_watch.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "pipeline/base/folders.h"
#include "pipeline/base/text.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/jobs/recording_items.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/recordings.h"
#include "pipeline/sources/settled_recordings.h"
#include "pipeline/sources/watch_lock.h"
#include "pipeline/sources/watched_folder.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

// How much more space must be free than when the disk filled up before a file that filled it
// is tried again (how much it needs is not known).
constexpr std::uintmax_t SPACE_BACK_BYTES = 16u << 20;

// How often a watch looks at the disk while a file waits for space, and at its folders.
constexpr std::chrono::seconds SPACE_LOOK{1};

// Whether `inner` lies inside `outer` (and is not `outer` itself).
bool lies_inside(const std::string& outer, const std::string& inner) {
    return inner.size() > outer.size() && inner.starts_with(outer) &&
           (outer == "/" || inner[outer.size()] == '/');
}

// `files` less the program's own outputs: wherever they land, they are never sources.
std::vector<std::string> without_outputs(const std::vector<std::string>& files,
                                         const std::stop_token& stop) {
    std::vector<std::string> sources;
    for (const auto& file : files) {
        if (stop.stop_requested()) {
            break;
        }
        if (!is_earlier_output(file, stop)) {
            sources.push_back(file);
        }
    }
    return sources;
}

// What the watch names an item by in its lines: as the command line shows it.
std::string shown_name(const JobItem& item) {
    return printable(recording_name(item));
}

}  // namespace

// One watched folder: what reads it, and its lock while it is there.
struct FolderWatch::Folder {
    std::string root;
    std::unique_ptr<WatchLock> lock;
    std::unique_ptr<WatchedFolder> watcher;
    bool away = false;

    // Lets go of the lock of a folder that is away, and takes it again when the folder is back
    // (its device and inode, which name the lock, may be new), before anything of it is offered.
    // Says when the folder went or came back.
    void keep_lock(const FolderWatchEvents& events) {
        const bool now_away = watcher->away();
        if (now_away) {
            lock.reset();
        } else if (!lock) {
            lock = std::make_unique<WatchLock>(root);
        }
        if (now_away != away) {
            away = now_away;
            const auto& said = away ? events.on_folder_away : events.on_folder_back;
            if (said) {
                said(root);
            }
        }
    }
};

std::optional<std::string> overlapping_folders(const std::vector<std::string>& folders) {
    std::vector<std::string> seen;
    for (const auto& folder : folders) {
        const std::string root = watch_folder_path(folder);
        for (const auto& other : seen) {
            if (root == other || lies_inside(other, root) || lies_inside(root, other)) {
                return "'" + root + "' and '" + other + "' overlap: watch the outer folder alone";
            }
        }
        seen.push_back(root);
    }
    return std::nullopt;
}

std::string watch_folder_path(const std::string& path) {
    std::string dir = fs::absolute(path).lexically_normal().string();
    while (dir.size() > 1 && dir.ends_with('/')) {
        dir.pop_back();
    }
    return dir;
}

FolderWatch::FolderWatch(const std::vector<std::string>& folders, std::string output_dir,
                         const OutputKind& kind, FolderWatchOptions options,
                         FolderWatchEvents events, Console& console)
    : output_dir_(watch_folder_path(output_dir)),
      kind_(kind),
      options_(options),
      events_(std::move(events)),
      console_(console) {
    for (const auto& folder : folders) {
        auto watched = std::make_unique<Folder>();
        watched->root = watch_folder_path(folder);
        watched->lock = std::make_unique<WatchLock>(watched->root);
        WatchOptions watch;
        watch.settle = options_.settle;
        watch.poll = options_.poll;
        // Its outputs are never sources, and its tree is the output's.
        if (lies_inside(watched->root, output_dir_)) {
            watch.left_out.push_back(output_dir_);
        }
        watched->watcher = std::make_unique<WatchedFolder>(watched->root, watch, console_);
        roots_.push_back(watched->root);
        watched_.push_back(std::move(watched));
    }
}

FolderWatch::~FolderWatch() {
    stop_.request_stop();
    threads_.clear();
}

void FolderWatch::start(Queue queue, std::stop_source stop) {
    queue_ = std::move(queue);
    stop_ = std::move(stop);
    for (auto& folder : watched_) {
        if (events_.on_watching) {
            events_.on_watching(folder->root, folder->watcher->polling());
        }
        threads_.emplace_back([this, &folder = *folder, token = stop_.get_token()] {
            try {
                watch(folder, token);
            } catch (const std::exception& e) {
                end(Failure{e.what()});
            }
        });
    }
}

void FolderWatch::end(const Failure& why) {
    {
        const std::lock_guard lock(mutex_);
        if (failure_) {
            return;  // another folder ended it first
        }
        failure_ = why;
    }
    stop_.request_stop();
    if (events_.on_ended) {
        events_.on_ended(why);
    }
}

std::optional<Failure> FolderWatch::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

void FolderWatch::watch(Folder& folder, std::stop_token stop) {
    SettledRecordings recordings;
    bool first = true;
    while (!stop.stop_requested()) {
        const auto files = without_outputs(folder.watcher->next_files(SPACE_LOOK, stop), stop);
        folder.keep_lock(events_);
        std::vector<Recording> ready;
        if (options_.join_recordings && kind_.joins_recordings()) {
            auto taken =
                recordings.take(files, folder.watcher->arriving(), continues_by_look(stop));
            for (const auto& [part, awaited] : taken.began_waiting) {
                console_.info("'" + part + "' waits for '" + awaited +
                              "', a part of its recording that is still arriving.");
            }
            ready = std::move(taken.ready);
        } else {
            for (const auto& file : files) {
                ready.push_back({{file}, ""});
            }
        }
        const std::size_t before = offer(ready, folder.root, stop, first);
        if (first && before > 0) {
            console_.info(skipped_text(before));
        }
        first = false;
        look_at_space();
    }
}

std::size_t FolderWatch::offer(const std::vector<Recording>& recordings, const std::string& root,
                               const std::stop_token& stop, bool quietly) {
    std::size_t converted_before = 0;
    std::vector<JobItem> to_queue;
    for (const auto& recording : recordings) {
        if (stop.stop_requested()) {
            break;
        }
        if (!recording.warning.empty()) {
            console_.warning("Warning: " + recording.warning);
        }
        JobItem item = item_of_recording(recording, root);
        const std::string output = planned_output(item, output_dir_, kind_);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(output, ec))) {
            ++converted_before;
            if (!quietly) {
                console_.info(shown_name(item) + ": skipped: converted before, into '" + output +
                              "'.");
            }
            continue;
        }
        const std::lock_guard lock(mutex_);
        if (in_run_.insert(item.source).second) {
            to_queue.push_back(std::move(item));
        }  // else waiting, held back or converting already
    }
    // Outside the lock: the front end's queue may wake a run that reports to finished().
    if (!to_queue.empty()) {
        queue_(std::move(to_queue));
    }
    return converted_before;
}

void FolderWatch::look_at_space() {
    std::vector<JobItem> to_queue;
    {
        const std::lock_guard lock(mutex_);
        if (held_back_.empty()) {
            return;
        }
        const auto free = free_bytes(output_dir_);
        if (!free) {
            return;
        }
        std::uintmax_t left = *free;
        for (auto it = held_back_.begin(); it != held_back_.end();) {
            if (it->needed > left) {
                ++it;
                continue;
            }
            left -= it->needed;
            console_.info("Space is free again in '" + output_dir_ + "': going on with '" +
                          it->item.source + "'.");
            to_queue.push_back(std::move(it->item));
            it = held_back_.erase(it);
        }
    }
    if (!to_queue.empty()) {
        queue_(std::move(to_queue));
    }
}

void FolderWatch::finished(const ItemOutcome& outcome) {
    const std::lock_guard lock(mutex_);
    const std::string& source = outcome.item.source;
    if (!in_run_.contains(source)) {
        return;
    }
    const bool wants_space = !outcome.result && !outcome.cancelled &&
                             outcome.result.failure().kind == FailureKind::no_space;
    if (!wants_space) {
        in_run_.erase(source);
        return;
    }
    // It stays in in_run_: a change to it meanwhile does not send it twice.
    const std::uintmax_t free = free_bytes(output_dir_).value_or(0);
    const std::optional<SpaceShortage>& shortage = outcome.result.failure().space;
    std::uintmax_t needed = shortage ? shortage->needed : 0;
    if (needed > 0) {
        console_.info("'" + source + "' needs about " + human_size(needed) + ", " +
                      human_size(free) + " is free in '" + output_dir_ +
                      "': it waits for space; other files go on.");
    } else {
        // How much it needs is not known: it waits for more than there was when it failed.
        console_.info("'" + source + "' filled '" + output_dir_ +
                      "': it waits until more space is free there; other files go on.");
        needed = free + SPACE_BACK_BYTES;
    }
    held_back_.push_back({outcome.item, needed});
    if (events_.on_waiting_for_space) {
        events_.on_waiting_for_space(outcome.item, needed);
    }
}

FolderWatchEnd run_folder_watch(FolderWatch& watch, const RunChoices& choices,
                                const JobSettings& settings, const JobEvents& events,
                                const std::function<ItemId(const JobItem& item)>& add_item,
                                std::stop_token stop) {
    WorkList list;
    list.hold_open();
    std::stop_source run_stop;
    const std::stop_callback by_caller(stop, [&run_stop] { run_stop.request_stop(); });
    JobEvents watched = events;
    watched.on_item_finished = [&watch, &events](ItemId id, const ItemOutcome& outcome) {
        if (events.on_item_finished) {
            events.on_item_finished(id, outcome);
        }
        watch.finished(outcome);
    };
    // The watch ends the run when it ends by itself, and the run's end ends the watch.
    watch.start(
        [&list, &add_item](std::vector<JobItem> items) {
            for (auto& item : items) {
                const ItemId id = add_item(item);
                list.append({id, std::move(item), std::nullopt});
            }
        },
        run_stop);
    try {
        run_work_list(list, choices, settings, watched, run_stop.get_token());
    } catch (...) {
        run_stop.request_stop();
        throw;
    }
    run_stop.request_stop();
    return {list.size(), watch.failure()};
}

}  // namespace vc
