#include "gui/engine_thread.h"

#include <utility>

#include "gui/dispatch.h"
#include "pipeline/jobs/conversion_recipe.h"

namespace {

// `handler`, called on the event thread with copies of what the engine's thread passed.
template <typename... Args>
std::function<void(Args...)> posted(EventThreadCalls* calls, std::function<void(Args...)> handler) {
    if (!handler) {
        return {};
    }
    return [calls, handler = std::move(handler)](Args... args) {
        calls->post([handler, ... copies = args] { handler(copies...); });
    };
}

// Every handler of `events` posted so.
vc::JobEvents posted_events(EventThreadCalls* calls, const vc::JobEvents& events) {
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

EngineThread::EngineThread(EventThreadCalls* calls)
    : calls_(calls),
      runner_([](vc::WorkList& list, const vc::RunChoices& choices, const vc::JobSettings& settings,
                 const vc::JobEvents& events, std::stop_token stop, vc::RunControl* control) {
          vc::run_work_list(list, choices, settings, events, std::move(stop), control);
      }) {}

EngineThread::~EngineThread() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

void EngineThread::start(vc::WorkList& list, vc::RunChoices choices, vc::JobSettings settings,
                         const vc::JobEvents& events, std::function<void()> ended,
                         std::stop_token stop, vc::RunControl* control) {
    // The last run has posted its last word already; it is only ending.
    if (worker_.joinable()) {
        worker_.join();
    }
    active_ = true;
    worker_ =
        std::jthread([this, &list, choices = std::move(choices), settings = std::move(settings),
                      events = posted_events(calls_, events), ended = std::move(ended),
                      stop = std::move(stop), control, runner = runner_] {
            runner(list, choices, settings, events, stop, control);
            calls_->post([this, ended] {
                active_ = false;
                ended();
            });
        });
}
