#pragma once

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "app/cli/console.h"
#include "pipeline/tools/progress.h"

namespace vc::cli {

// What a person sees of one item at a time: on a terminal a line that rewrites itself, otherwise a
// plain line per ten percent, said through `say` so that it comes under its item's header.
class ProgressDisplay {
  public:
    ProgressDisplay(Console& console, std::string name, std::function<void(std::string)> say)
        : console_(console), name_(std::move(name)), say_(std::move(say)) {}

    void update(const vc::EncodeProgress& update) {
        const int percent = static_cast<int>(std::floor(update.fraction * 100));
        std::string details;
        if (update.speed) {
            std::ostringstream speed;
            speed.precision(*update.speed < 10 ? 2 : 3);
            speed << *update.speed;
            details += " at " + speed.str() + "x";
        }
        if (update.seconds_left) {
            details += ", " + vc::format_clock(*update.seconds_left) + " left";
        }
        if (console_.terminal()) {
            console_.show_progress(name_ + ": " + std::to_string(percent) + " %" + details);
            return;
        }
        // Crossing several steps at once shows the last of them.
        if (const int step = percent / 10; step > last_step_) {
            last_step_ = step;
            say_(name_ + ": " + std::to_string(step * 10) + " %" + details);
        }
    }

  private:
    Console& console_;
    std::string name_;
    std::function<void(std::string)> say_;
    int last_step_ = 0;
};

}  // namespace vc::cli
