#include "pipeline/engine/engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace vc {
namespace {

using Clock = std::chrono::steady_clock;

const std::string STOPPED = "Conversion stopped.";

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

ItemOutcome outcome_of(const WorkItem& work) {
    ItemOutcome outcome;
    outcome.id = work.id;
    outcome.item = work.item;
    return outcome;
}

void fail(ItemOutcome& outcome, std::string reason, std::string text,
          std::optional<SpaceShortage> space = std::nullopt) {
    outcome.result = Failure{std::move(reason), space};
    outcome.failure_text = std::move(text);
}

// The engine's three threads and the two hand-overs of one item each between them. The calling
// thread encodes; one thread prepares the next item while it does, another finishes and reports
// the previous one. Every wait is on `changed_`, under `mutex_`, and wakes on what it waits for:
// a hand-over, an append to the list, the end of an encode, or a stop.
class StagedRun {
  public:
    StagedRun(const Recipe& recipe, WorkList& list, const JobSettings& settings,
              const JobEvents& events, const std::stop_token& outer, RunControl* control)
        : recipe_(recipe),
          list_(list),
          settings_(settings),
          events_(events),
          control_(control != nullptr ? *control : own_control_),
          forward_stop_(outer, [this] { stop_.request_stop(); }) {}

    std::vector<ItemOutcome> run() {
        // A pause holds the waits below; its end wakes them.
        const PauseGate::Watch pause_watch(control_.gate(), [this] {
            { const std::lock_guard lock(mutex_); }
            changed_.notify_all();
        });
        list_.set_on_append([this] {
            {
                const std::lock_guard lock(mutex_);
                ++appended_;
            }
            changed_.notify_all();
        });
        {
            std::jthread preparer([this] { guarded([this] { prepare_ahead(); }); });
            std::jthread finisher([this] {
                guarded([this] { finish_each(); });
                const std::lock_guard lock(mutex_);
                finisher_gone_ = true;
                changed_.notify_all();
            });
            guarded([this] { encode_each(); });
            {
                const std::lock_guard lock(mutex_);
                ending_ = true;
                encoder_done_ = true;
            }
            changed_.notify_all();
        }
        list_.set_on_append({});
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(outcomes_);
    }

  private:
    enum class Ahead { idle, preparing, ready };

    // Ends the run for what `body` threw; run() throws it again.
    template <typename Body>
    void guarded(Body body) {
        try {
            body();
        } catch (...) {
            end_with(std::current_exception());
        }
    }

    void end_with(std::exception_ptr error) {
        {
            const std::lock_guard lock(mutex_);
            if (!error_) {
                error_ = std::move(error);
            }
        }
        handler_failed_ = true;
        stop_.request_stop();
        changed_.notify_all();
    }

    // Calls one of the caller's handlers; what it throws ends the run instead of the stage that
    // happened to call it, and no handler is called after that.
    template <typename Handler, typename... Args>
    void notify(const Handler& handler, Args&&... args) {
        if (!handler || handler_failed_) {
            return;
        }
        try {
            handler(std::forward<Args>(args)...);
        } catch (...) {
            end_with(std::current_exception());
        }
    }

    // Runs the recipe's prepare stage; what it throws becomes the item's failure.
    Prepared prepare(WorkItem work, Clock::time_point taken, std::shared_ptr<ItemStop> stop) {
        Prepared prepared{std::move(work), taken, std::move(stop), {}, {}};
        const ItemId id = prepared.work.id;
        const PrepareReport report{
            [this, id](ItemStage stage) { notify(events_.on_stage, id, stage); },
            events_.on_download_progress
                ? [this, id](const DownloadProgress&
                                 progress) { notify(events_.on_download_progress, id, progress); }
                : std::function<void(const DownloadProgress&)>(),
            events_.on_downloaded
                ? [this, id](const std::string& file) { notify(events_.on_downloaded, id, file); }
                : std::function<void(const std::string&)>()};
        try {
            StageResult result = recipe_.prepare(prepared.work, settings_, report,
                                                 prepared.stop->source.get_token());
            if (result.failure) {
                prepared.failed = outcome_of(prepared.work);
                fail(*prepared.failed, result.failure->reason, result.failure->text,
                     result.failure->space);
            } else {
                prepared.made = std::move(result.work);
            }
        } catch (const std::exception& e) {
            prepared.failed = outcome_of(prepared.work);
            fail(*prepared.failed, e.what(), e.what());
        }
        return prepared;
    }

    // Runs the recipe's encode stage over a prepared item; what is left is its finish.
    Encoded encode(Prepared prepared) {
        Encoded encoded{prepared.work,
                        prepared.failed ? std::move(*prepared.failed) : outcome_of(prepared.work),
                        prepared.taken,
                        prepared.stop,
                        {}};
        ItemOutcome& outcome = encoded.outcome;
        if (prepared.failed) {
            return encoded;
        }
        const std::stop_token stop = prepared.stop->source.get_token();
        // An item prepared before the pause starts once it is over.
        if (!control_.gate().wait_while_paused(stop) || stop.stop_requested()) {
            outcome.result = Failure{STOPPED};
            return encoded;
        }
        const ItemId id = outcome.id;
        notify(events_.on_stage, id, ItemStage::converting);

        // The stage may report from a thread of its own while the encoder runs.
        std::mutex progress_mutex;
        std::optional<EncodeProgress> last_progress;
        EncodeReport report;
        report.pause = &control_.gate();
        report.started = [&](std::optional<double> duration) {
            outcome.encoder_started = true;
            notify(events_.on_encode_start, id, duration);
        };
        if (events_.on_encode_progress) {
            report.progress = [&](const EncodeProgress& progress) {
                const std::lock_guard lock(progress_mutex);
                if (progress != last_progress) {
                    last_progress = progress;
                    notify(events_.on_encode_progress, id, progress);
                }
            };
        }
        try {
            StageResult result =
                recipe_.encode(prepared.work, std::move(prepared.made), settings_, report, stop);
            if (result.failure) {
                fail(outcome, result.failure->reason, result.failure->text, result.failure->space);
            } else {
                encoded.made = std::move(result.work);
            }
        } catch (const std::exception& e) {
            fail(outcome, e.what(), e.what());
        }
        if (outcome.encoder_started) {
            notify(events_.on_encode_end, id);
        }
        return encoded;
    }

    void encode_each() {
        while (auto next = next_item()) {
            // The next item is prepared while this one encodes: the two wait on different things,
            // the network or a probe's start against the processor.
            {
                const std::lock_guard lock(mutex_);
                encoding_ = true;
                prefetch_wanted_ = true;
            }
            changed_.notify_all();
            Encoded encoded = encode(std::move(*next));
            std::unique_lock lock(mutex_);
            encoding_ = false;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !to_finish_ || finisher_gone_; });
            if (finisher_gone_) {
                return;
            }
            to_finish_.emplace(std::move(encoded));
            lock.unlock();
            changed_.notify_all();
        }
    }

    // The item to encode next: the one prepared ahead, else the list's first (prepared here).
    // Nothing once the list is empty, or after a stop.
    std::optional<Prepared> next_item() {
        std::unique_lock lock(mutex_);
        prefetch_wanted_ = false;
        changed_.wait(lock, [this] { return ahead_state_ != Ahead::preparing; });
        // Nothing new starts while paused.
        changed_.wait(lock, stop_.get_token(), [this] { return !control_.paused(); });
        if (ahead_state_ == Ahead::ready) {
            ahead_state_ = Ahead::idle;
            return std::exchange(ahead_, std::nullopt);
        }
        if (stop_.stop_requested()) {
            return std::nullopt;
        }
        // The count is read before the take: an append between the take and the wait has then
        // changed it, and is not missed.
        std::size_t appended_before = appended_;
        auto work = list_.take();
        while (!work && list_.held_open()) {
            changed_.wait(lock, stop_.get_token(),
                          [this, appended_before] { return appended_ != appended_before; });
            if (stop_.stop_requested()) {
                return std::nullopt;
            }
            appended_before = appended_;
            work = list_.take();
        }
        lock.unlock();
        if (!work) {
            return std::nullopt;
        }
        const auto taken = Clock::now();
        auto item_stop = control_.taken(work->id, stop_.get_token());
        notify(events_.on_taken, work->id);
        if (!recipe_.needs_preparing(*work)) {
            return Prepared{std::move(*work), taken, std::move(item_stop), {}, {}};
        }
        return prepare(std::move(*work), taken, std::move(item_stop));
    }

    // At most one item ahead of the encoder, and only one that needs work: a queue of addresses
    // never fills the disk with downloads waiting for their turn.
    void prepare_ahead() {
        const std::stop_token stop = stop_.get_token();
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, stop, [this] {
                return ending_ ||
                       (prefetch_wanted_ && ahead_state_ == Ahead::idle && !control_.paused());
            });
            if (ending_ || stop.stop_requested()) {
                return;
            }
            const std::size_t appended_before = appended_;
            const auto front = list_.peek();
            if (!front) {
                // Items the user adds while this encode runs are still prepared ahead.
                changed_.wait(lock, stop, [this, appended_before] {
                    return ending_ || !encoding_ || appended_ != appended_before;
                });
                if (!encoding_) {
                    prefetch_wanted_ = false;
                }
                continue;
            }
            prefetch_wanted_ = false;
            if (!recipe_.needs_preparing(*front)) {
                continue;
            }
            // The user may have removed the front item since the peek; whatever comes first now
            // is the next item either way.
            auto work = list_.take();
            if (!work) {
                continue;
            }
            ahead_state_ = Ahead::preparing;
            lock.unlock();
            const auto taken = Clock::now();
            auto item_stop = control_.taken(work->id, stop);
            notify(events_.on_taken, work->id);
            std::optional<Prepared> prepared;
            try {
                prepared = prepare(std::move(*work), taken, std::move(item_stop));
            } catch (...) {
                // The encoder must not wait for an item that never comes.
                lock.lock();
                ahead_state_ = Ahead::idle;
                changed_.notify_all();
                throw;
            }
            lock.lock();
            ahead_ = std::move(prepared);
            ahead_state_ = Ahead::ready;
            changed_.notify_all();
        }
    }

    void finish_each() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return to_finish_ || encoder_done_; });
            if (!to_finish_) {
                return;
            }
            Encoded encoded = std::move(*to_finish_);
            to_finish_.reset();
            lock.unlock();
            changed_.notify_all();
            ItemOutcome& outcome = encoded.outcome;
            const std::stop_token stop = encoded.stop->source.get_token();
            if (encoded.made) {
                try {
                    FinishResult finished =
                        recipe_.finish(encoded.work, std::move(encoded.made), stop);
                    outcome.result = std::move(finished.result);
                    if (!outcome.result) {
                        outcome.failure_text = std::move(finished.failure_text);
                    }
                } catch (const std::exception& e) {
                    fail(outcome, e.what(), e.what());
                }
            }
            // A file that was finished stands even when the stop came a moment too late.
            outcome.cancelled = !outcome.result && stop.stop_requested();
            outcome.skipped = outcome.cancelled && encoded.stop->alone && !stop_.stop_requested();
            outcome.seconds = std::chrono::duration<double>(Clock::now() - encoded.taken).count();
            control_.reported(outcome.id);
            notify(events_.on_item_finished, outcome.id, outcome);
            lock.lock();
            outcomes_.push_back(std::move(outcome));
        }
    }

    const Recipe& recipe_;
    WorkList& list_;
    const JobSettings& settings_;
    const JobEvents& events_;
    RunControl own_control_;
    RunControl& control_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> forward_stop_;
    std::atomic<bool> handler_failed_{false};

    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool ending_ = false;
    bool encoding_ = false;
    bool encoder_done_ = false;
    bool finisher_gone_ = false;
    bool prefetch_wanted_ = false;
    std::size_t appended_ = 0;
    Ahead ahead_state_ = Ahead::idle;
    std::optional<Prepared> ahead_;
    std::optional<Encoded> to_finish_;
    std::vector<ItemOutcome> outcomes_;
    std::exception_ptr error_;
};

}  // namespace

std::vector<ItemOutcome> run_engine(const Recipe& recipe, WorkList& list,
                                    const JobSettings& settings, const JobEvents& events,
                                    std::stop_token stop, RunControl* control) {
    return StagedRun(recipe, list, settings, events, stop, control).run();
}

}  // namespace vc
