#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "pipeline/engine/engine.h"

// The engine's own: one item through one of a recipe's stages, with what the stage tells the
// run's caller. The scheduling of items and threads is the engine's (engine.cpp); what is here
// holds no state between items but the run's handlers.
namespace vc::engine_parts {

using Clock = std::chrono::steady_clock;

// An item taken from the list, with what its prepare stage made of it.
struct Prepared {
    WorkItem work;
    Clock::time_point taken;
    std::shared_ptr<ItemStop> stop;
    std::unique_ptr<StageWork> made;
    // Set when preparing failed: the item goes on to be reported, not encoded.
    std::optional<ItemOutcome> failed;
};

// An item whose encode has ended, on its way to the finish stage and its report.
struct Encoded {
    WorkItem work;
    ItemOutcome outcome;
    Clock::time_point taken;
    std::shared_ptr<ItemStop> stop;
    // Nothing when the item failed or stopped before or during its encode.
    std::unique_ptr<StageWork> made;
};

// The caller's handlers, called from whichever of the engine's threads: what one throws ends the
// run (`on_throw` hears of it) instead of the stage that happened to call it, and no handler
// is called after that.
class Handlers {
  public:
    Handlers(const JobEvents& events, std::function<void(std::exception_ptr)> on_throw)
        : events_(events), on_throw_(std::move(on_throw)) {}

    const JobEvents& events() const { return events_; }
    bool failed() const { return failed_; }
    // Ends the run for `error`: no handler is called from now on.
    void end_with(std::exception_ptr error) {
        failed_ = true;
        on_throw_(std::move(error));
    }

    template <typename Handler, typename... Args>
    void notify(const Handler& handler, Args&&... args) {
        if (!handler || failed_) {
            return;
        }
        try {
            handler(std::forward<Args>(args)...);
        } catch (...) {
            end_with(std::current_exception());
        }
    }

  private:
    const JobEvents& events_;
    std::function<void(std::exception_ptr)> on_throw_;
    std::atomic<bool> failed_{false};
};

// Runs the recipe's stages over single items; any number of threads may use it at once. What a
// stage throws becomes its item's failure.
class ItemStages {
  public:
    ItemStages(const Recipe& recipe, const JobSettings& settings, Handlers& handlers,
               RunControl& control, MachineShare& share)
        : recipe_(recipe),
          settings_(settings),
          handlers_(handlers),
          control_(control),
          share_(share) {}

    bool needs_preparing(const WorkItem& work) const { return recipe_.needs_preparing(work); }
    // The item as it goes to the encoder when it has nothing to prepare.
    static Prepared unprepared(WorkItem work, Clock::time_point taken,
                               std::shared_ptr<ItemStop> stop);
    Prepared prepare(WorkItem work, Clock::time_point taken, std::shared_ptr<ItemStop> stop);
    // Waits out a pause first: an item prepared before it starts once it is over.
    Encoded encode(Prepared prepared);
    // The item's outcome, as it is reported; `run` is the run's own stop.
    ItemOutcome finish(Encoded encoded, const std::stop_token& run);

  private:
    const Recipe& recipe_;
    const JobSettings& settings_;
    Handlers& handlers_;
    RunControl& control_;
    MachineShare& share_;
};

}  // namespace vc::engine_parts
