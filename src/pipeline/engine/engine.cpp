#include "pipeline/engine/engine.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/engine/item_stages.h"
#include "pipeline/engine/machine_share.h"

namespace vc {
namespace {

using engine_parts::Clock;
using engine_parts::Encoded;
using engine_parts::Handlers;
using engine_parts::ItemStages;
using engine_parts::Prepared;

// The engine's threads and the hand-overs between them. Each of `encoders` threads (the calling
// thread one of them) takes an item and encodes it; one thread prepares the next item while they
// encode, another finishes and reports the items that have encoded, in the order they did. Every
// wait is on `changed_`, under `mutex_`, and wakes on what it waits for: a hand-over, an append to
// the list, the end of an encode, or a stop.
class StagedRun {
  public:
    StagedRun(const Recipe& recipe, WorkList& list, const JobSettings& settings,
              const JobEvents& events, const std::stop_token& outer, RunControl* control)
        : list_(list),
          control_(control != nullptr ? *control : own_control_),
          share_(files_at_once_for(settings.files_at_once, usable_cores()), usable_cores()),
          encoders_(static_cast<std::size_t>(share_.encoders())),
          handlers_(events, [this](std::exception_ptr error) { end_with(std::move(error)); }),
          stages_(recipe, settings, handlers_, control_, share_),
          forward_stop_(outer, [this] { stop_.request_stop(); }) {}

    std::vector<ItemOutcome> run() {
        // A pause holds the waits below; its end wakes them.
        const PauseGate::Watch pause_watch(control_.gate(), [this] { wake(); });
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
            {
                std::vector<std::jthread> others;
                for (std::size_t i = 1; i < encoders_; ++i) {
                    others.emplace_back([this] { guarded([this] { encode_each(); }); });
                }
                guarded([this] { encode_each(); });
            }
            {
                const std::lock_guard lock(mutex_);
                encoders_done_ = true;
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

    void wake() {
        { const std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }

    // Ends the run for what `body` threw; run() throws it again.
    template <typename Body>
    void guarded(Body body) {
        try {
            body();
        } catch (...) {
            handlers_.end_with(std::current_exception());
        }
    }

    void end_with(std::exception_ptr error) {
        {
            const std::lock_guard lock(mutex_);
            if (!error_) {
                error_ = std::move(error);
            }
        }
        stop_.request_stop();
        changed_.notify_all();
    }

    void encode_each() {
        while (auto next = next_item()) {
            // The next item is prepared while this one encodes: the two wait on different things,
            // the network or a probe's start against the processor.
            {
                const std::lock_guard lock(mutex_);
                ++encoding_;
                prefetch_wanted_ = true;
            }
            changed_.notify_all();
            Encoded encoded = stages_.encode(std::move(*next));
            std::unique_lock lock(mutex_);
            --encoding_;
            changed_.notify_all();
            // The finisher takes one item at a time; an encoder whose item cannot be handed on
            // yet waits, so unchecked files do not pile up.
            changed_.wait(lock, [this] { return to_finish_.size() < encoders_ || finisher_gone_; });
            --holding_;
            if (finisher_gone_) {
                return;
            }
            to_finish_.push_back(std::move(encoded));
            lock.unlock();
            changed_.notify_all();
        }
    }

    // Whether an item is with another encoder or on its way to one: more may be appended to the
    // list before it is done, so an idle encoder stays to take them.
    bool others_working() const { return holding_ > 0 || ahead_state_ != Ahead::idle; }

    // The item to encode next: the one prepared ahead, else the list's first (prepared here).
    // Nothing once the list is empty and no other encoder works, or after a stop.
    std::optional<Prepared> next_item() {
        std::unique_lock lock(mutex_);
        prefetch_wanted_ = false;
        // The item being prepared ahead is the first encoder's to wait for; another takes the
        // list's next one meanwhile.
        if (ahead_state_ == Ahead::preparing && !ahead_claimed_) {
            ahead_claimed_ = true;
            changed_.wait(lock, [this] { return ahead_state_ != Ahead::preparing; });
        }
        // Nothing new starts while paused.
        changed_.wait(lock, stop_.get_token(), [this] { return !control_.paused(); });
        std::optional<WorkItem> work;
        while (!work) {
            if (ahead_state_ == Ahead::ready) {
                ahead_state_ = Ahead::idle;
                ahead_claimed_ = false;
                ++holding_;
                return std::exchange(ahead_, std::nullopt);
            }
            if (stop_.stop_requested()) {
                return std::nullopt;
            }
            // The count is read before the take: an append between the take and the wait has
            // then changed it, and is not missed.
            const std::size_t appended_before = appended_;
            work = list_.take();
            if (work) {
                break;
            }
            const auto may_get_more = [this] { return list_.held_open() || others_working(); };
            if (!may_get_more()) {
                return std::nullopt;
            }
            changed_.wait(lock, stop_.get_token(), [&] {
                return appended_ != appended_before || ahead_state_ == Ahead::ready ||
                       !may_get_more();
            });
        }
        ++holding_;
        lock.unlock();
        const auto taken = Clock::now();
        auto item_stop = control_.taken(work->id, stop_.get_token());
        handlers_.notify(handlers_.events().on_taken, work->id);
        if (!stages_.needs_preparing(*work)) {
            return ItemStages::unprepared(std::move(*work), taken, std::move(item_stop));
        }
        return stages_.prepare(std::move(*work), taken, std::move(item_stop));
    }

    // At most one item ahead of the encoders, and only one that needs work: a queue of addresses
    // never fills the disk with downloads waiting for their turn.
    void prepare_ahead() {
        const std::stop_token stop = stop_.get_token();
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, stop, [this] {
                return encoders_done_ ||
                       (prefetch_wanted_ && ahead_state_ == Ahead::idle && !control_.paused());
            });
            if (encoders_done_ || stop.stop_requested()) {
                return;
            }
            const std::size_t appended_before = appended_;
            const auto front = list_.peek();
            if (!front) {
                // Items the user adds while an encode runs are still prepared ahead.
                changed_.wait(lock, stop, [this, appended_before] {
                    return encoders_done_ || encoding_ == 0 || appended_ != appended_before;
                });
                if (encoding_ == 0) {
                    prefetch_wanted_ = false;
                }
                continue;
            }
            prefetch_wanted_ = false;
            if (!stages_.needs_preparing(*front)) {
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
            handlers_.notify(handlers_.events().on_taken, work->id);
            std::optional<Prepared> prepared;
            try {
                prepared = stages_.prepare(std::move(*work), taken, std::move(item_stop));
            } catch (...) {
                // The encoders must not wait for an item that never comes.
                lock.lock();
                ahead_state_ = Ahead::idle;
                ahead_claimed_ = false;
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
            changed_.wait(lock, [this] { return !to_finish_.empty() || encoders_done_; });
            if (to_finish_.empty()) {
                return;
            }
            Encoded encoded = std::move(to_finish_.front());
            to_finish_.pop_front();
            lock.unlock();
            changed_.notify_all();
            ItemOutcome outcome = stages_.finish(std::move(encoded), stop_.get_token());
            control_.reported(outcome.id);
            handlers_.notify(handlers_.events().on_item_finished, outcome.id, outcome);
            lock.lock();
            outcomes_.push_back(std::move(outcome));
        }
    }

    WorkList& list_;
    RunControl own_control_;
    RunControl& control_;
    MachineShare share_;
    const std::size_t encoders_;
    std::stop_source stop_;
    Handlers handlers_;
    ItemStages stages_;
    std::stop_callback<std::function<void()>> forward_stop_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool encoders_done_ = false;
    bool finisher_gone_ = false;
    bool prefetch_wanted_ = false;
    // Encoders encoding, and encoders holding an item (from its take to its hand-over).
    std::size_t encoding_ = 0;
    std::size_t holding_ = 0;
    std::size_t appended_ = 0;
    Ahead ahead_state_ = Ahead::idle;
    // An encoder waits for the item being prepared ahead.
    bool ahead_claimed_ = false;
    std::optional<Prepared> ahead_;
    std::deque<Encoded> to_finish_;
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
