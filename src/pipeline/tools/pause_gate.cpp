/*
 * Keeps one paused flag under its own mutex and announces each change in two ways: a condition
 * variable frees threads blocked in wait_while_paused(), and the registered callbacks run on the
 * thread that made the change. Where both mutexes are held, watchers_mutex_ is taken first.
 */
#include "pipeline/tools/pause_gate.h"

#include <utility>

namespace vc {

bool PauseGate::pause() {
    return set(true);
}

bool PauseGate::resume() {
    return set(false);
}

bool PauseGate::paused() const {
    const std::lock_guard lock(mutex_);
    return paused_;
}

bool PauseGate::set(bool paused) {
    // One change at a time reaches the watchers, in the order made.
    const std::lock_guard watchers_lock(watchers_mutex_);
    {
        const std::lock_guard lock(mutex_);
        if (paused_ == paused) {
            return false;
        }
        paused_ = paused;
    }
    opened_.notify_all();
    // mutex_ is already released here, so a callback can call paused() without deadlocking.
    for (const auto& changed : watchers_) {
        changed();
    }
    return true;
}

bool PauseGate::wait_while_paused(const std::stop_token& stop) const {
    std::unique_lock lock(mutex_);
    return opened_.wait(lock, stop, [this] { return !paused_; });
}

PauseGate::Watch::Watch(const PauseGate& gate, std::function<void()> changed) : gate_(gate) {
    const std::lock_guard lock(gate_.watchers_mutex_);
    at_ = gate_.watchers_.insert(gate_.watchers_.end(), std::move(changed));
}

PauseGate::Watch::~Watch() {
    const std::lock_guard lock(gate_.watchers_mutex_);
    gate_.watchers_.erase(at_);
}

}  // namespace vc
