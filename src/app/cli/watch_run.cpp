#include "app/cli/watch_run.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/private_dir.h"
#include "app/cli/report.h"
#include "app/cli/signals.h"
#include "app/cli/watch_lock.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/output_kind.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/recordings.h"
#include "pipeline/sources/settled_recordings.h"
#include "pipeline/sources/watched_folder.h"

namespace vc::cli {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_CANNOT_START = 1;
constexpr int EXIT_USAGE = 2;

// How much more space must be free than when the disk filled up before a file that filled it
// is tried again (how much it needs is not known).
constexpr std::uintmax_t SPACE_BACK_BYTES = 16u << 20;

// How often a watch looks at the disk while a file waits for space, and at its folders.
constexpr std::chrono::seconds SPACE_LOOK{1};

std::string normal_dir(const std::string& path) {
    std::string dir = fs::absolute(path).lexically_normal().string();
    while (dir.size() > 1 && dir.ends_with('/')) {
        dir.pop_back();
    }
    return dir;
}

// Whether `inner` lies inside `outer` (and is not `outer` itself).
bool lies_inside(const std::string& outer, const std::string& inner) {
    return inner.size() > outer.size() && inner.starts_with(outer) &&
           (outer == "/" || inner[outer.size()] == '/');
}

// Where the item's output goes when nothing stands in its way: something there means the file
// was converted before, by this run or an earlier one.
std::string planned_output(const JobItem& item, const JobSettings& settings,
                           const OutputKind& kind) {
    return vc::planned_output(item, settings.output_dir, kind);
}

std::optional<std::uintmax_t> free_space(const std::string& dir) {
    struct statvfs disk {};
    if (::statvfs(dir.c_str(), &disk) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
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

// Lets go of the lock of a folder that is away, and takes it again when the folder is back (its
// device and inode, which name the lock, may be new), before anything of it is offered.
void keep_lock(std::unique_ptr<WatchLock>& lock, const WatchedFolder& watcher) {
    if (watcher.away()) {
        lock.reset();
    } else if (!lock) {
        lock = std::make_unique<WatchLock>(watcher.root());
    }
}

// The disk space an item that failed for want of it waits for, when that is why it failed.
std::optional<SpaceShortage> space_shortage(const ItemOutcome& outcome) {
    if (outcome.result || outcome.cancelled) {
        return std::nullopt;
    }
    return outcome.result.failure().space;
}

// The items of a watch: what the watchers find, checked and appended to the work list; an item
// that does not fit in the free space is held back by itself until it does.
class Watch {
  public:
    Watch(const JobSettings& settings, const OutputKind& kind, Report& report,
          std::deque<JobItem>& items, WorkList& list, Console& console)
        : settings_(settings),
          kind_(kind),
          report_(report),
          items_(items),
          list_(list),
          console_(console) {
        report_.on_finished = [this](const ItemOutcome& outcome) { finished(outcome); };
    }

    // Offers the recordings a watcher of `root` found (most are one file). Returns how many had
    // been converted before.
    std::size_t offer(const std::vector<Recording>& recordings, const std::string& root,
                      const std::stop_token& stop, bool quiet) {
        std::size_t converted_before = 0;
        std::vector<WorkItem> to_append;
        for (const auto& recording : recordings) {
            if (stop.stop_requested()) {
                break;
            }
            if (!recording.warning.empty()) {
                console_.print_line("Warning: " + recording.warning);
            }
            const std::string& file = recording.parts.front();
            JobItem item{file, false, subfolder_of(file, root),
                         recording.parts.size() > 1 ? recording.parts : std::vector<std::string>{}};
            const std::string output = planned_output(item, settings_, kind_);
            std::error_code ec;
            if (fs::exists(fs::symlink_status(output, ec))) {
                ++converted_before;
                if (!quiet) {
                    console_.print_line(display_name(item) + ": skipped: converted before, into '" +
                                        output + "'.");
                }
                continue;
            }
            const std::lock_guard lock(report_.mutex());
            if (!in_run_.insert(file).second) {
                continue;  // waiting, held back or converting already
            }
            to_append.push_back(add(std::move(item)));
        }
        // Outside the lock: an append wakes the engine, whose handlers take it.
        for (auto& work : to_append) {
            list_.append(std::move(work));
        }
        return converted_before;
    }

    // Sends the items held back for want of space that fit in what is free now, in the order
    // they were held back, each counted against what is left.
    void look_at_space() {
        std::vector<WorkItem> to_append;
        {
            const std::lock_guard lock(report_.mutex());
            if (held_back_.empty()) {
                return;
            }
            const auto free = free_space(settings_.output_dir);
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
                console_.print_line("Space is free again in '" + settings_.output_dir +
                                    "': going on with '" + it->item.source + "'.");
                to_append.push_back(add(std::move(it->item)));
                it = held_back_.erase(it);
            }
        }
        for (auto& work : to_append) {
            list_.append(std::move(work));
        }
    }

  private:
    // An item that did not fit, and the free space it waits for.
    struct HeldBack {
        JobItem item;
        std::uintmax_t needed = 0;
    };

    // Under the lock.
    WorkItem add(JobItem item) {
        const ItemId id = items_.size();
        items_.push_back(item);
        return {id, std::move(item), std::nullopt};
    }

    // Under the lock, after the item's lines.
    void finished(const ItemOutcome& outcome) {
        const auto shortage = space_shortage(outcome);
        if (!shortage) {
            in_run_.erase(outcome.item.source);
            return;
        }
        // It stays in in_run_: a change to it meanwhile does not send it twice.
        const std::string& out = settings_.output_dir;
        const std::uintmax_t free = free_space(out).value_or(0);
        const std::string& source = outcome.item.source;
        if (shortage->needed > 0) {
            console_.print_line("'" + source + "' needs about " + human_size(shortage->needed) +
                                ", " + human_size(free) + " is free in '" + out +
                                "': it waits for space; other files go on.");
            held_back_.push_back({outcome.item, shortage->needed});
        } else {
            // How much it needs is not known: it waits for more than there was when it failed.
            console_.print_line("'" + source + "' filled '" + out +
                                "': it waits until more space is free there; other files go on.");
            held_back_.push_back({outcome.item, free + SPACE_BACK_BYTES});
        }
    }

    const JobSettings& settings_;
    const OutputKind& kind_;
    Report& report_;
    std::deque<JobItem>& items_;
    WorkList& list_;
    Console& console_;
    // The sources waiting, held back or being converted, so that a file changed meanwhile is not
    // added twice.
    std::set<std::string> in_run_;
    std::vector<HeldBack> held_back_;
};

}  // namespace

int run_watch(const Options& options, Console& console) {
    std::stop_source stop;
    // First, before any other thread exists, so that every thread has the signals blocked.
    SignalWatcher signals(stop, console);

    const PrivateDir scratch;
    JobSettings settings = settings_for(options, scratch, console);
    settings.output_dir = normal_dir(settings.output_dir);
    remove_stale_partial_files_under(settings.output_dir, console, stop.get_token());

    std::vector<std::string> roots;
    for (const auto& input : options.inputs) {
        const std::string root = normal_dir(input);
        for (const auto& other : roots) {
            // A file would come from both, with two places in the output's tree.
            if (root == other || lies_inside(other, root) || lies_inside(root, other)) {
                console.print_line(std::string(PROGRAM) + ": '" + root + "' and '" + other +
                                   "' overlap: watch the outer folder alone");
                return EXIT_USAGE;
            }
        }
        roots.push_back(root);
    }
    std::vector<std::unique_ptr<WatchLock>> locks;
    std::vector<std::unique_ptr<WatchedFolder>> watchers;
    try {
        for (const auto& root : roots) {
            locks.push_back(std::make_unique<WatchLock>(root));
            WatchOptions watch;
            watch.settle = options.settle;
            watch.poll = options.poll;
            // Its outputs are never sources, and its tree is the output's.
            if (lies_inside(root, settings.output_dir)) {
                watch.left_out.push_back(settings.output_dir);
            }
            watchers.push_back(std::make_unique<WatchedFolder>(root, watch, console));
        }
    } catch (const AlreadyWatched& e) {
        console.print_line(std::string(PROGRAM) + ": " + e.what());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        console.print_line(std::string(PROGRAM) + ": " + e.what());
        return EXIT_CANNOT_START;
    }

    std::deque<JobItem> items;
    WorkList list;
    list.hold_open();
    Report report(options, settings, console, items);
    settings.console = &report.item_console();
    Watch watch(settings, *options.kind, report, items, list, console);
    const bool joining = !options.no_join && options.kind->joins_recordings();

    std::mutex error_mutex;
    std::exception_ptr error;
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        console.print_line("Watching '" + roots[i] + "' for video files" +
                           (watchers[i]->polling() ? " (polling)" : "") + "; Ctrl+C stops.");
        threads.emplace_back([&, i, token = stop.get_token()] {
            try {
                SettledRecordings recordings;
                bool first = true;
                while (!token.stop_requested()) {
                    const auto files =
                        without_outputs(watchers[i]->next_files(SPACE_LOOK, token), token);
                    keep_lock(locks[i], *watchers[i]);
                    std::vector<Recording> ready;
                    if (joining) {
                        auto taken = recordings.take(files, watchers[i]->arriving(),
                                                     continues_by_look(token));
                        for (const auto& [part, awaited] : taken.began_waiting) {
                            console.info("'" + part + "' waits for '" + awaited +
                                         "', a part of its recording that is still arriving.");
                        }
                        ready = std::move(taken.ready);
                    } else {
                        for (const auto& file : files) {
                            ready.push_back({{file}, ""});
                        }
                    }
                    const std::size_t before = watch.offer(ready, roots[i], token, first);
                    if (first && before > 0) {
                        console.print_line(skipped_text(before));
                    }
                    first = false;
                    watch.look_at_space();
                }
            } catch (...) {
                const std::lock_guard lock(error_mutex);
                error = std::current_exception();
                stop.request_stop();
            }
        });
    }

    try {
        run_work_list(list, choices_for(options), settings, report.events(), stop.get_token());
    } catch (...) {
        stop.request_stop();
        threads.clear();
        throw;
    }
    stop.request_stop();
    threads.clear();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            console.print_line(std::string(PROGRAM) + ": " + e.what());
        }
        return EXIT_CANNOT_START;
    }
    if (const std::size_t left = list.size(); left > 0) {
        console.print_line("Left " + std::to_string(left) + (left == 1 ? " file" : " files") +
                           " for the next run.");
    }
    return signals.interrupted() ? EXIT_SUCCESS : EXIT_CANNOT_START;
}

}  // namespace vc::cli
