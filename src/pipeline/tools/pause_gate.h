#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>

namespace vc {

// Whether a run is paused, for those that must hold still while it is: the tool supervising a
// child stops it (SIGSTOP) and continues it on resume, since only the thread that reaps a child
// may signal it; the engine takes no new item. Thread-safe.
class PauseGate {
  public:
    PauseGate() = default;
    PauseGate(const PauseGate&) = delete;
    PauseGate& operator=(const PauseGate&) = delete;

    // Both return whether anything changed.
    bool pause();
    bool resume();
    bool paused() const;

    // Returns once the gate is open; false when `stop` came first.
    bool wait_while_paused(const std::stop_token& stop) const;

    // Has `changed` called after each pause and resume for as long as it lives, on the thread
    // that changed the gate. `changed` must not change the gate, and is not called once the
    // watch is gone.
    class Watch {
      public:
        Watch(const PauseGate& gate, std::function<void()> changed);
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

      private:
        const PauseGate& gate_;
        std::list<std::function<void()>>::iterator at_;
    };

  private:
    bool set(bool paused);

    mutable std::mutex mutex_;
    mutable std::condition_variable_any opened_;
    bool paused_ = false;
    // Held while the watchers are told, so that a watch cannot go during its call.
    mutable std::mutex watchers_mutex_;
    mutable std::list<std::function<void()>> watchers_;
};

}  // namespace vc
