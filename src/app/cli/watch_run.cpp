/*
 * Carries a --watch run from its start to its exit code. Signals, scratch directory and settings
 * come first, then the folder watch, and last the report, which shares the item deque with the
 * callback that fills it. A signal asks the shared stop source to end the run.
 */
#include "app/cli/watch_run.h"

#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/cli/private_dir.h"
#include "app/cli/report.h"
#include "app/cli/signals.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/jobs/folder_watch.h"
#include "pipeline/sources/watch_lock.h"

namespace vc::cli {
namespace {

constexpr int EXIT_CANNOT_START = 1;
constexpr int EXIT_USAGE = 2;

FolderWatchOptions watch_options(const Options& options) {
    FolderWatchOptions watch;
    watch.settle = options.settle;
    watch.poll = options.poll;
    // The option is the negative one: joining is on unless --no-join was given.
    watch.join_recordings = !options.no_join;
    return watch;
}

}  // namespace

int run_watch(const Options& options, Console& console) {
    std::stop_source stop;
    // First, before any other thread exists, so that every thread has the signals blocked.
    SignalWatcher signals(stop, console);

    // Declared before the watch and the report, so it is destroyed after them on every return.
    const PrivateDir scratch;
    JobSettings settings = settings_for(options, scratch, console);
    settings.output_dir = watch_folder_path(settings.output_dir);
    remove_stale_partial_files_under(settings.output_dir, console, stop.get_token());

    if (const auto overlap = overlapping_folders(options.inputs)) {
        console.print_line(std::string(PROGRAM) + ": " + *overlap);
        return EXIT_USAGE;
    }
    FolderWatchEvents events;
    events.on_watching = [&console](const std::string& folder, bool polling) {
        console.print_line("Watching '" + folder + "' for video files" +
                           (polling ? " (polling)" : "") + "; Ctrl+C stops.");
    };
    // Made inside the try but declared outside, since the run below needs it.
    std::unique_ptr<FolderWatch> watch;
    try {
        watch = std::make_unique<FolderWatch>(options.inputs, settings.output_dir, *options.kind,
                                              watch_options(options), events, console);
    } catch (const AlreadyWatched& e) {
        console.print_line(std::string(PROGRAM) + ": " + e.what());
        // AlreadyWatched is a std::runtime_error, so its handler must precede the general one, or
        // a taken folder would exit with 1 instead of 2.
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        console.print_line(std::string(PROGRAM) + ": " + e.what());
        return EXIT_CANNOT_START;
    }

    // The items by their ids, appended under the lock the report's handlers take.
    std::deque<JobItem> items;
    Report report(options, settings, console, items);
    // The report keeps a reference to `settings`, so it can be built first and its own console put
    // in afterwards.
    settings.console = &report.item_console();
    const FolderWatchEnd end = run_folder_watch(
        *watch, choices_for(options), settings, report.events(),
        [&](const JobItem& item) {
            // Handlers read the deque's size and elements on other threads, so growing it needs
            // their lock. The index returned is the item's id: the first gets 0 and shows as
            // "[1/1]".
            const std::lock_guard lock(report.mutex());
            items.push_back(item);
            return items.size() - 1;
        },
        stop.get_token());
    if (end.failure) {
        console.print_line(std::string(PROGRAM) + ": " + end.failure->reason);
        return EXIT_CANNOT_START;
    }
    if (end.left > 0) {
        console.print_line("Left " + std::to_string(end.left) +
                           (end.left == 1 ? " file" : " files") + " for the next run.");
    }
    // A signal is the normal end of a watch; ending without one counts as an error.
    return signals.interrupted() ? EXIT_SUCCESS : EXIT_CANNOT_START;
}

}  // namespace vc::cli
