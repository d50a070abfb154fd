// video-converter-cli: the window's conversions for scripts, servers and many machines. It links
// the pipeline alone, so it runs where neither a display nor Qt is installed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/cli/console.h"
#include "app/cli/json_report.h"
#include "app/cli/options.h"
#include "app/cli/private_dir.h"
#include "app/cli/report.h"
#include "app/cli/signals.h"
#include "app/cli/watch_run.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/jobs/recording_items.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/tools/progress.h"

#ifndef VC_VERSION
#define VC_VERSION "unknown"
#endif

namespace vc::cli {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_ITEM_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

// The inputs as items, in the order given: paths made absolute, so that no name can pass for an
// option or a protocol of ffmpeg's, and directories opened up.
// The files of folders that no tool need look at go to `unreadable`, named in a line per folder.
std::vector<JobItem> items_from(const std::vector<std::string>& inputs, bool recursive,
                                Console& console, std::size_t& already_converted,
                                std::vector<UnreadableFile>& unreadable) {
    std::vector<JobItem> items;
    for (const auto& input : inputs) {
        if (is_web_address(input)) {
            items.push_back({input, true});
            continue;
        }
        const std::string path = fs::absolute(input).string();
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            // A missing or unreadable file fails as an item, with ffprobe's explanation.
            items.push_back({path, false});
            continue;
        }
        // A folder that holds earlier outputs beside its sources gives the sources alone. A card's
        // clips lie several folders down, and keep their place in the output's tree.
        const bool all_the_way_down = recursive || is_card_folder(path);
        FolderItems read = items_of_folder(path, all_the_way_down);
        FolderVideos& found = read.found;
        for (const auto& problem : found.problems) {
            console.print_line(printable(problem));
        }
        for (const auto& line : unreadable_summary(found.unreadable)) {
            console.print_line(printable(line));
        }
        already_converted += found.already_converted;
        if (read.items.empty() && found.already_converted == 0 && found.unreadable.empty()) {
            console.print_line("No video files in '" + printable(path) + "'.");
        }
        std::move(found.unreadable.begin(), found.unreadable.end(), std::back_inserter(unreadable));
        std::move(read.items.begin(), read.items.end(), std::back_inserter(items));
    }
    if (already_converted > 0) {
        console.print_line(skipped_text(already_converted));
    }
    return items;
}

// The --json lines of files that were passed over: failed, with their reason. False when
// standard output cannot be written (and said so).
bool write_unreadable_lines(const std::vector<UnreadableFile>& files, const Options& options,
                            Console& console) {
    for (const auto& file : files) {
        ItemOutcome outcome;
        outcome.item = {file.path, false};
        outcome.result = Failure{file.reason, FailureKind::unreadable};
        if (!write_json_line(outcome, *options.kind)) {
            console.print_line(std::string("Cannot write to standard output: ") +
                               std::strerror(errno));
            return false;
        }
    }
    return true;
}

int run(const Options& options, Console& console) {
    std::stop_source stop;
    // First, before any other thread exists, so that every thread has the signals blocked.
    SignalWatcher signals(stop, console);

    std::size_t already_converted = 0;
    std::vector<UnreadableFile> unreadable;
    std::vector<JobItem> found =
        items_from(options.inputs, options.recursive, console, already_converted, unreadable);
    // They fail like items, but in a line of their own each for scripts only.
    bool lost_output = options.json && !write_unreadable_lines(unreadable, options, console);
    if (!options.no_join && options.kind->joins_recordings()) {
        auto joined = join_recordings(found, stop.get_token());
        for (const auto& warning : joined.warnings) {
            console.print_line("Warning: " + warning);
        }
        found = std::move(joined.items);
    }
    const std::deque<JobItem> items(found.begin(), found.end());
    if (items.empty()) {
        // Folders whose videos were all converted before: done, not a failure.
        if (already_converted > 0 && unreadable.empty() && !lost_output) {
            return EXIT_SUCCESS;
        }
        console.print_line("Nothing to convert.");
        return EXIT_ITEM_FAILED;
    }

    const PrivateDir scratch;
    JobSettings settings = settings_for(options, scratch, console);
    // A killed run may have left files anywhere under it, with other options than these.
    remove_stale_partial_files_under(settings.output_dir, console, stop.get_token());

    Report report(options, settings, console, items);
    settings.console = &report.item_console();
    const JobEvents events = report.events();

    const auto outcomes =
        run_items(found, choices_for(options), settings, events, stop.get_token());
    if (signals.interrupted()) {
        const std::size_t skipped = items.size() - outcomes.size();
        if (skipped > 0) {
            console.print_line("Skipped " + std::to_string(skipped) + " of " +
                               std::to_string(items.size()) + " items.");
        }
        return EXIT_INTERRUPTED;
    }
    return report.failed() || report.output_lost() || !unreadable.empty() || lost_output
               ? EXIT_ITEM_FAILED
               : EXIT_SUCCESS;
}

int program(int argc, char* argv[]) {
    // A closed standard output must come back as an error, not end the program mid-encode.
    ::signal(SIGPIPE, SIG_IGN);
    // The program reads nothing; ffmpeg would read the terminal for its keys, and in a background
    // job be stopped for it.
    if (const vc::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC)); null) {
        ::dup2(null.get(), STDIN_FILENO);
    }

    Console console(::isatty(STDERR_FILENO) == 1);

    Options options;
    try {
        options = parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
        check_runnable(options);
    } catch (const UsageError& e) {
        // One sentence and where to read more: the whole usage would bury it.
        console.print_line(printable(std::string(PROGRAM) + ": " + e.what() + "."));
        console.print_line(std::string("Try '") + PROGRAM + " --help' for more information.");
        return EXIT_USAGE;
    }
    if (options.help) {
        return write_all(STDOUT_FILENO, usage()) ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    if (options.version) {
        return write_all(STDOUT_FILENO, std::string(PROGRAM) + " " + VC_VERSION + "\n")
                   ? EXIT_SUCCESS
                   : EXIT_FAILURE;
    }
    try {
        return options.watch ? run_watch(options, console) : run(options, console);
    } catch (const std::exception& e) {
        console.print_line(std::string(PROGRAM) + ": " + e.what());
        return EXIT_ITEM_FAILED;
    }
}

}  // namespace
}  // namespace vc::cli

int main(int argc, char* argv[]) {
    return vc::cli::program(argc, argv);
}
