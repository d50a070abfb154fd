/*
 * Maps each item between taken() and reported() to its stop, which stop_item() or the run's own
 * stop requests.
 */
#include "pipeline/engine/run_control.h"

namespace vc {

bool RunControl::stop_item(ItemId id) {
    std::shared_ptr<ItemStop> stop;
    {
        const std::lock_guard lock(mutex_);
        const auto found = items_.find(id);
        if (found == items_.end()) {
            return false;
        }
        stop = found->second;
    }
    // Marked before the request, so that whoever sees the stop finds the mark.
    stop->alone = true;
    stop->source.request_stop();
    return true;
}

std::shared_ptr<ItemStop> RunControl::taken(ItemId id, const std::stop_token& run) {
    auto stop = std::make_shared<ItemStop>();
    // Captures the source, since a captured `stop` would own itself; a run already stopped
    // requests it here at once.
    stop->with_run.emplace(run, [source = stop->source]() mutable { source.request_stop(); });
    const std::lock_guard lock(mutex_);
    items_[id] = stop;
    return stop;
}

void RunControl::reported(ItemId id) {
    const std::lock_guard lock(mutex_);
    items_.erase(id);
}

}  // namespace vc
