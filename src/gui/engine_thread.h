#pragma once

#include <functional>
#include <stop_token>
#include <utility>

#include "gui/executor.h"
#include "pipeline/engine/engine.h"
#include "pipeline/engine/work_list.h"
#include "pipeline/jobs/conversion_recipe.h"

class QObject;

// The window's engine on a thread of its own (the engine adds threads of its own for the stages
// around the encode). Every report of the engine is posted to the context object's thread (the
// event thread) and handled there, so that nothing of the caller's is touched from another thread
// and ThreadSanitizer sees each hand-over; reports still on their way when the context goes are
// dropped. Event thread only.
class EngineThread {
  public:
    // What runs on the thread: vc::run_work_list unless told otherwise.
    using Runner = std::function<void(vc::WorkList& list, const vc::RunChoices& choices,
                                      const vc::JobSettings& settings, const vc::JobEvents& events,
                                      std::stop_token stop, vc::RunControl* control)>;

    explicit EngineThread(QObject* context);
    // Waits for the engine. Whoever started it requests its stop first, so this takes at most the
    // tools' stop grace.
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // Runs the engine with the conversion recipe of `choices` over `list` until the list is empty
    // or `stop` is requested. The handlers of `events` are called on the event thread, in the
    // order the engine made the reports, and `ended` after the last of them. `list` and `control`
    // (which stops one item alone, and pauses the run) outlive the run. Not while active().
    void start(vc::WorkList& list, vc::RunChoices choices, vc::JobSettings settings,
               const vc::JobEvents& events, std::function<void()> ended, std::stop_token stop,
               vc::RunControl* control = nullptr);
    // From start() until just before `ended` is called.
    bool active() const { return active_; }
    // Runs `runner` in place of the engine from the next start() on (tests play the engine so).
    void run_with(Runner runner) { runner_ = std::move(runner); }

  private:
    QObject* context_;
    Runner runner_;
    bool active_ = false;
    // One run at a time: a run started while the last one ends begins once it has.
    Executor worker_{1, Executor::AtEnd::finish};
};
