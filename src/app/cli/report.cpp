/*
 * Turns the parsed command line into what the pipeline takes, the job settings and the run's
 * choices, and gives each item the name its header and messages show.
 */
#include "app/cli/report.h"

#include <filesystem>

#include "pipeline/jobs/recording_items.h"

namespace vc::cli {

std::string display_name(const JobItem& item) {
    return printable(item.is_address ? item.source : recording_name(item));
}

JobSettings settings_for(const Options& options, const PrivateDir& scratch, Console& console) {
    JobSettings settings;
    // Without an output directory this is the current one; a relative "out" under /data becomes
    // /data/out.
    settings.output_dir = std::filesystem::absolute(options.output_dir.empty()
                                                        ? std::filesystem::current_path()
                                                        : std::filesystem::path(options.output_dir))
                              .string();
    // Both paths hold only while `scratch` lives: its destructor removes the directory.
    settings.log_path = scratch / "ffmpeg_output.log";
    settings.progress_path = scratch / "ffmpeg_progress.log";
    // Borrowed, not owned; run_watch later points it at the report's console.
    settings.console = &console;
    settings.files_at_once = options.jobs;
    // The item's last line holds the check's summary.
    settings.say_summary = false;
    return settings;
}

RunChoices choices_for(const Options& options) {
    RunChoices choices;
    choices.kind = options.kind;
    choices.quality = options.quality;
    choices.proxy = options.proxy;
    choices.cookies = options.cookies;
    return choices;
}

}  // namespace vc::cli
