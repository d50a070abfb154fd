#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/cli/console.h"
#include "app/cli/item_lines.h"
#include "app/cli/json_report.h"
#include "app/cli/options.h"
#include "app/cli/private_dir.h"
#include "app/cli/progress_display.h"
#include "pipeline/base/text.h"
#include "pipeline/jobs/conversion_recipe.h"

namespace vc::cli {

// What the command line names an item by: a file by its name, an address as it is; shown as
// printable() shows it, so that no name splits a line.
std::string display_name(const JobItem& item);

// The run's settings from the command line, with ffmpeg's files in `scratch`.
JobSettings settings_for(const Options& options, const PrivateDir& scratch, Console& console);

// What the run makes of its items, from the command line.
RunChoices choices_for(const Options& options);

// What a person and a script see of the items as they go: a line when one starts, its progress,
// a line when it ends and its --json line, written at once. The items are indexed by their ids; a
// watch appends to them while the run goes on, under the same lock the handlers take.
class Report {
  public:
    Report(const Options& options, const JobSettings& settings, Console& console,
           const std::deque<JobItem>& items)
        : options_(options), settings_(settings), console_(console), items_(items) {}

    std::mutex& mutex() { return mutex_; }
    // Where the pipeline's lines go, to be grouped under their item's header.
    vc::Console& item_console() { return lines_; }
    bool failed() const { return failed_; }
    bool output_lost() const { return output_lost_; }

    JobEvents events() {
        JobEvents events;
        events.on_taken = [this](std::size_t index) {
            const std::lock_guard lock(mutex_);
            speaks_for(index);
        };
        events.on_stage = [this](std::size_t index, ItemStage stage) {
            const std::lock_guard lock(mutex_);
            speaks_for(index);
            if (stage == ItemStage::downloading) {
                lines_.line_of(index,
                               "Downloading " + display_name(items_[index]) + " with yt-dlp...");
            }
        };
        events.on_encode_start = [this](std::size_t index, std::optional<double>) {
            const std::lock_guard lock(mutex_);
            displays_.erase(index);
            displays_.emplace(index, ProgressDisplay(console_, display_name(items_[index]),
                                                     [this, index](const std::string& line) {
                                                         lines_.line_of(index, line);
                                                     }));
        };
        events.on_encode_progress = [this](std::size_t index, const EncodeProgress& progress) {
            const std::lock_guard lock(mutex_);
            // An item encoding while the one before it is checked (or, with several at once,
            // while the items before it encode) shows its progress under its own header, once
            // that is printed.
            const auto display = displays_.find(index);
            if (display != displays_.end() && lines_.is_shown(index)) {
                display->second.update(progress);
            }
        };
        // The check's lines are its item's, which with several at once need not be the oldest.
        events.on_finish_start = [this](std::size_t index) {
            const std::lock_guard lock(mutex_);
            speaks_for(index);
        };
        events.on_item_finished = [this](std::size_t, const ItemOutcome& outcome) {
            const std::lock_guard lock(mutex_);
            finished(outcome);
        };
        return events;
    }

  private:
    // The calling thread speaks for item `index`, whose header is "[2/3] b.mp4".
    void speaks_for(std::size_t index) {
        // Appended piece by piece: GCC 12 at -O3 takes `"[" + std::to_string(…)` for an
        // overlapping copy and -Werror=restrict stops a Release build.
        std::string header = "[";
        header += std::to_string(index + 1);
        header += "/";
        header += std::to_string(items_.size());
        header += "] ";
        header += display_name(items_[index]);
        lines_.speaks_for(index, std::move(header));
    }

    void finished(const ItemOutcome& outcome) {
        const std::string name = display_name(outcome.item);
        const auto& result = outcome.result;
        const auto say = [&](const std::string& line) { lines_.line_of(outcome.id, line); };
        if (result) {
            say(name + ": done: " + printable(result->path) +
                (result->summary.empty() ? "" : " — " + result->summary));
            for (const auto& warning : result->warnings) {
                say(name + ": warning: " + printable(warning));
            }
        } else if (outcome.cancelled) {
            say(name + ": stopped.");
        } else {
            failed_ = true;
            say(name + ": failed: " +
                printable(result.reason().empty() ? outcome.failure_text : result.reason()));
        }
        if (options_.json) {
            if (!write_json_line(outcome, *options_.kind) && !output_lost_) {
                output_lost_ = true;
                say(std::string("Cannot write to standard output: ") + std::strerror(errno));
            }
        }
        lines_.finished(outcome.id);
        displays_.erase(outcome.id);
    }

    const Options& options_;
    const JobSettings& settings_;
    Console& console_;
    const std::deque<JobItem>& items_;
    std::mutex mutex_;
    ItemLines lines_{console_};
    // The progress of each item whose encoder runs.
    std::map<std::size_t, ProgressDisplay> displays_;
    bool failed_ = false;
    bool output_lost_ = false;
};

}  // namespace vc::cli
