#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "pipeline/engine/work_list.h"
#include "pipeline/tools/pause_gate.h"

namespace vc {

// The stop of one item the engine has taken: the item's own, or the run's.
struct ItemStop {
    std::stop_source source;
    // Requested for this item alone: the run goes on without it.
    std::atomic<bool> alone{false};
    // Forwards the run's stop to the item.
    std::optional<std::stop_callback<std::function<void()>>> with_run;
};

// What the caller of a run may ask of it while it goes on, from any thread: stop one item and go
// on with the next, hold the encoder still and let it go on. One run at a time uses it.
class RunControl {
  public:
    RunControl() = default;
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Stops the item `id` alone: its tools end, what it made is removed, it is reported cancelled
    // and skipped, and the run goes on with the next item. False when the run is not working on
    // it: not taken yet (take it out of the work list instead), or reported already.
    bool stop_item(ItemId id);

    // While paused the encoder is held stopped and the run starts no new item; a stop still ends
    // the run (the encoder is let go first, so that it can end). Each returns whether anything
    // changed.
    bool pause() { return gate_.pause(); }
    bool resume() { return gate_.resume(); }
    bool paused() const { return gate_.paused(); }
    const PauseGate& gate() const { return gate_; }

    // The engine's: the item `id` has been taken, and gets a stop that `run` requests too.
    std::shared_ptr<ItemStop> taken(ItemId id, const std::stop_token& run);
    // The engine's: the item `id` has been reported.
    void reported(ItemId id);

  private:
    mutable std::mutex mutex_;
    std::map<ItemId, std::shared_ptr<ItemStop>> items_;
    PauseGate gate_;
};

}  // namespace vc
