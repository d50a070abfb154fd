/*
 * Runs the engine on a worker thread and brings its reports back to the context object's thread.
 * start wraps each handler so that calling it on the engine's thread only posts a call, then hands
 * the run and its closing callback to run_then_callback. active_ is changed on the event thread
 * alone, so it needs no lock.
 */
#include "gui/engine_thread.h"

#include <utility>

#include "pipeline/jobs/conversion_recipe.h"

namespace {

// `handler`, called on the event thread with copies of what the engine's thread passed.
template <typename... Args>
std::function<void(Args...)> posted(const ContextCalls& calls,
                                    std::function<void(Args...)> handler) {
    // An unset handler stays unset; a wrapper around it would throw once its posted call ran.
    if (!handler) {
        return {};
    }
    return [calls, handler = std::move(handler)](Args... args) {
        // The arguments are copied because a reference into the engine's data may no longer be
        // valid when the call runs.
        calls.post([handler, ... copies = args] { handler(copies...); });
    };
}

// Every handler of `events` posted so.
vc::JobEvents posted_events(const ContextCalls& calls, const vc::JobEvents& events) {
    // A handler missing from this list would stay empty in the result and its reports would be
    // lost.
    vc::JobEvents result;
    result.on_taken = posted(calls, events.on_taken);
    result.on_stage = posted(calls, events.on_stage);
    result.on_download_progress = posted(calls, events.on_download_progress);
    result.on_downloaded = posted(calls, events.on_downloaded);
    result.on_encode_start = posted(calls, events.on_encode_start);
    result.on_encode_progress = posted(calls, events.on_encode_progress);
    result.on_encode_end = posted(calls, events.on_encode_end);
    result.on_item_finished = posted(calls, events.on_item_finished);
    return result;
}

}  // namespace

EngineThread::EngineThread(QObject* context)
    : context_(context),
      runner_([](vc::WorkList& list, const vc::RunChoices& choices, const vc::JobSettings& settings,
                 const vc::JobEvents& events, std::stop_token stop, vc::RunControl* control) {
          vc::run_work_list(list, choices, settings, events, std::move(stop), control);
      }) {}

EngineThread::~EngineThread() = default;

void EngineThread::start(vc::WorkList& list, vc::RunChoices choices, vc::JobSettings settings,
                         const vc::JobEvents& events, std::function<void()> ended,
                         std::stop_token stop, vc::RunControl* control) {
    active_ = true;
    // The list is captured by reference and control as a pointer, so both must outlive the run;
    // the runner is copied, so run_with affects later runs only.
    run_then_callback(
        worker_, context_,
        [&list, choices = std::move(choices), settings = std::move(settings),
         events = posted_events(ContextCalls::of(context_), events), stop = std::move(stop),
         control, runner = runner_] { runner(list, choices, settings, events, stop, control); },
        [this, ended = std::move(ended)] {
            // Cleared before ended() so that the callback sees an idle engine and may call start
            // again.
            active_ = false;
            ended();
        });
}
