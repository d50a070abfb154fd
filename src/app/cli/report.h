#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/cli/console.h"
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
    bool failed() const { return failed_; }
    bool output_lost() const { return output_lost_; }
    // Called with the outcome of every item, under the lock, after its lines.
    std::function<void(const ItemOutcome&)> on_finished;

    JobEvents events() {
        JobEvents events;
        events.on_stage = [this](std::size_t index, ItemStage stage) {
            const std::lock_guard lock(mutex_);
            const std::string name = display_name(items_[index]);
            if (!announced_ || index != *announced_) {
                announced_ = index;
                // Appended piece by piece: GCC 12 at -O3 takes `"[" + std::to_string(…)` for an
                // overlapping copy and -Werror=restrict stops a Release build.
                std::string line = "[";
                line += std::to_string(index + 1);
                line += "/";
                line += std::to_string(items_.size());
                line += "] ";
                line += name;
                console_.print_line(line);
            }
            if (stage == ItemStage::downloading) {
                console_.print_line("Downloading " + name + " with yt-dlp...");
            }
        };
        events.on_encode_start = [this](std::size_t index, std::optional<double>) {
            const std::lock_guard lock(mutex_);
            display_.emplace(console_, display_name(items_[index]));
        };
        events.on_encode_progress = [this](std::size_t, const EncodeProgress& progress) {
            const std::lock_guard lock(mutex_);
            if (display_) {
                display_->update(progress);
            }
        };
        events.on_item_finished = [this](std::size_t, const ItemOutcome& outcome) {
            const std::lock_guard lock(mutex_);
            finished(outcome);
        };
        return events;
    }

  private:
    void finished(const ItemOutcome& outcome) {
        const std::string name = display_name(outcome.item);
        const auto& result = outcome.result;
        if (result) {
            console_.print_line(name + ": done: " + printable(result->path) +
                                (result->summary.empty() ? "" : " — " + result->summary));
            for (const auto& warning : result->warnings) {
                console_.print_line(name + ": warning: " + printable(warning));
            }
        } else if (outcome.cancelled) {
            console_.print_line(name + ": stopped.");
        } else {
            failed_ = true;
            console_.print_line(
                name + ": failed: " +
                printable(result.reason().empty() ? outcome.failure_text : result.reason()));
        }
        if (options_.json) {
            if (!write_json_line(outcome, *options_.kind) && !output_lost_) {
                output_lost_ = true;
                console_.print_line(std::string("Cannot write to standard output: ") +
                                    std::strerror(errno));
            }
        }
        if (on_finished) {
            on_finished(outcome);
        }
    }

    const Options& options_;
    const JobSettings& settings_;
    Console& console_;
    const std::deque<JobItem>& items_;
    std::mutex mutex_;
    std::optional<ProgressDisplay> display_;
    std::optional<std::size_t> announced_;
    bool failed_ = false;
    bool output_lost_ = false;
};

}  // namespace vc::cli
