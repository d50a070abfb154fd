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
#include "pipeline/engine/conversion_recipe.h"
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

// How much more space must be free than when the disk filled up before the watch goes on.
constexpr std::uintmax_t SPACE_BACK_BYTES = 16u << 20;

// How often a watch looks at the disk while it waits for space.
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
    const std::string dir = item.output_subdir.empty()
                                ? settings.output_dir
                                : (fs::path(settings.output_dir) / item.output_subdir).string();
    return kind.output_path(item.source, dir, ConvertOptions{});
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

bool is_space_failure(const ItemOutcome& outcome) {
    return !outcome.result && !outcome.cancelled &&
           outcome.result.reason().starts_with("Not enough space in '");
}

// The items of a watch: what the watchers find, checked and appended to the work list, and held
// back while the disk is full.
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
                continue;  // waiting or converting already
            }
            if (waiting_for_space_) {
                held_back_.push_back(std::move(item));
            } else {
                to_append.push_back(add(std::move(item)));
            }
        }
        // Outside the lock: an append wakes the engine, whose handlers take it.
        for (auto& work : to_append) {
            list_.append(std::move(work));
        }
        return converted_before;
    }

    // While the disk is full: goes on once more space is free than when it filled up.
    void look_at_space() {
        std::vector<WorkItem> to_append;
        {
            const std::lock_guard lock(report_.mutex());
            if (!waiting_for_space_) {
                return;
            }
            const auto free = free_space(settings_.output_dir);
            if (!free || *free < free_when_full_ + SPACE_BACK_BYTES) {
                return;
            }
            waiting_for_space_ = false;
            console_.print_line("Space is free again in '" + settings_.output_dir + "': going on.");
            for (auto& item : held_back_) {
                to_append.push_back(add(std::move(item)));
            }
            held_back_.clear();
        }
        for (auto& work : to_append) {
            list_.append(std::move(work));
        }
    }

  private:
    // Under the lock.
    WorkItem add(JobItem item) {
        const ItemId id = items_.size();
        items_.push_back(item);
        return {id, std::move(item), std::nullopt};
    }

    // Under the lock, after the item's lines.
    void finished(const ItemOutcome& outcome) {
        if (!is_space_failure(outcome)) {
            in_run_.erase(outcome.item.source);
            return;
        }
        // The item and those waiting are tried again once there is room.
        held_back_.push_back(outcome.item);
        for (const ItemId id : list_.ids()) {
            if (list_.remove(id)) {
                held_back_.push_back(items_[id]);
            }
        }
        if (!waiting_for_space_) {
            waiting_for_space_ = true;
            free_when_full_ = free_space(settings_.output_dir).value_or(0);
            console_.print_line("The output directory '" + settings_.output_dir +
                                "' is full: converting nothing more until space is freed there.");
        }
    }

    const JobSettings& settings_;
    const OutputKind& kind_;
    Report& report_;
    std::deque<JobItem>& items_;
    WorkList& list_;
    Console& console_;
    // The sources waiting or being converted, so that a file changed meanwhile is not added twice.
    std::set<std::string> in_run_;
    bool waiting_for_space_ = false;
    std::uintmax_t free_when_full_ = 0;
    std::vector<JobItem> held_back_;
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
