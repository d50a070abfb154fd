/*
 * Takes one item through the recipe's stages and turns what each gives back, a result, a failure
 * or a thrown std::exception, into a single ItemOutcome. The item travels as Prepared into encode
 * and as Encoded into finish, each call using up what the one before it made. Its ItemStop goes
 * along, so one stop request reaches whichever stage is running. A failed item takes the same
 * path: later stages skip their work, and finish still times it.
 */
#include "pipeline/engine/item_stages.h"

#include <exception>
#include <string>

namespace vc::engine_parts {
namespace {

const std::string STOPPED = "Conversion stopped.";

// The result keeps ItemOutcome's default, a Failure, until a stage replaces it, so an item is
// never taken for a success before its finish stage says so.
ItemOutcome outcome_of(const WorkItem& work) {
    ItemOutcome outcome;
    outcome.id = work.id;
    outcome.item = work.item;
    return outcome;
}

void fail(ItemOutcome& outcome, const StageFailure& failure) {
    Failure failed{failure.reason, failure.space};
    failed.kind = failure.kind;
    outcome.result = std::move(failed);
    outcome.failure_text = failure.text;
}

// A stage that threw: its words are the reason and the text.
void fail(ItemOutcome& outcome, const std::exception& e) {
    fail(outcome, StageFailure{e.what(), e.what()});
}

}  // namespace

Prepared ItemStages::unprepared(WorkItem work, Clock::time_point taken,
                                std::shared_ptr<ItemStop> stop) {
    // Nothing made and no failure: encode then hands the recipe a null `prepared`.
    return Prepared{std::move(work), taken, std::move(stop), {}, {}};
}

Prepared ItemStages::prepare(WorkItem work, Clock::time_point taken,
                             std::shared_ptr<ItemStop> stop) {
    Prepared prepared = unprepared(std::move(work), taken, std::move(stop));
    const ItemId id = prepared.work.id;
    const JobEvents& events = handlers_.events();
    // The last two callbacks stay empty when nobody listens. A lambda around an empty handler
    // would look set to the recipe.
    const PrepareReport report{
        [this, id](ItemStage stage) { handlers_.notify(handlers_.events().on_stage, id, stage); },
        events.on_download_progress
            ? [this, id](const DownloadProgress& progress) {
                  handlers_.notify(handlers_.events().on_download_progress, id, progress);
              }
            : std::function<void(const DownloadProgress&)>(),
        events.on_downloaded
            ? [this, id](const std::string& file) {
                  handlers_.notify(handlers_.events().on_downloaded, id, file);
              }
            : std::function<void(const std::string&)>()};
    // What does not derive from std::exception passes through here and ends the whole run, not
    // just this item.
    try {
        StageResult result =
            recipe_.prepare(prepared.work, settings_, report, prepared.stop->source.get_token());
        if (result.failure) {
            prepared.failed = outcome_of(prepared.work);
            fail(*prepared.failed, *result.failure);
        } else {
            prepared.made = std::move(result.work);
        }
    } catch (const std::exception& e) {
        prepared.failed = outcome_of(prepared.work);
        fail(*prepared.failed, e);
    }
    return prepared;
}

Encoded ItemStages::encode(Prepared prepared) {
    // The work is copied, since the recipe's encode still reads prepared.work below. Moving out of
    // `failed` leaves the optional engaged, so the test after this still sees the failure.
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
    // An item prepared before a pause waits here, before it is announced as converting. When it is
    // stopped instead, `prepared` is destroyed on return, and what was made for it goes too.
    if (!control_.gate().wait_while_paused(stop) || stop.stop_requested()) {
        outcome.result = Failure{STOPPED, FailureKind::stopped};
        return encoded;
    }
    const ItemId id = outcome.id;
    const JobEvents& events = handlers_.events();
    handlers_.notify(events.on_stage, id, ItemStage::converting);

    // The stage may report from a thread of its own while the encoder runs.
    std::mutex progress_mutex;
    std::optional<EncodeProgress> last_progress;
    EncodeReport report;
    report.pause = &control_.gate();
    report.share = &share_;
    // These callbacks refer to locals of this call, so the recipe must not use them once its
    // encode has returned.
    report.started = [&](std::optional<double> duration) {
        outcome.encoder_started = true;
        handlers_.notify(events.on_encode_start, id, duration);
    };
    if (events.on_encode_progress) {
        report.progress = [&](const EncodeProgress& progress) {
            const std::lock_guard lock(progress_mutex);
            // The first report always differs from the empty optional. Reports A, A, B thus call
            // the handler twice, one call at a time because the lock is held throughout.
            if (progress != last_progress) {
                last_progress = progress;
                handlers_.notify(events.on_encode_progress, id, progress);
            }
        };
    }
    try {
        StageResult result =
            recipe_.encode(prepared.work, std::move(prepared.made), settings_, report, stop);
        if (result.failure) {
            fail(outcome, *result.failure);
        } else {
            encoded.made = std::move(result.work);
        }
    } catch (const std::exception& e) {
        fail(outcome, e);
    }
    // Reached after a failure or a caught exception too, so a started encoder's end is still
    // reported.
    if (outcome.encoder_started) {
        handlers_.notify(events.on_encode_end, id);
    }
    return encoded;
}

ItemOutcome ItemStages::finish(Encoded encoded, const std::stop_token& run) {
    ItemOutcome& outcome = encoded.outcome;
    const std::stop_token stop = encoded.stop->source.get_token();
    // Without work the item failed or was stopped earlier, and its outcome stands as encode left
    // it.
    if (encoded.made) {
        handlers_.notify(handlers_.events().on_finish_start, outcome.id);
        try {
            FinishResult finished = recipe_.finish(encoded.work, std::move(encoded.made), stop);
            outcome.result = std::move(finished.result);
            if (!outcome.result) {
                outcome.failure_text = std::move(finished.failure_text);
            }
        } catch (const std::exception& e) {
            fail(outcome, e);
        }
    }
    // A file that was finished stands even when the stop came a moment too late.
    outcome.cancelled = !outcome.result && stop.stop_requested();
    if (outcome.cancelled) {
        // Whatever the stage made of the stop, the item was stopped.
        Failure stopped = outcome.result.failure();
        // Only the kind changes; the reason and any want of space stay.
        stopped.kind = FailureKind::stopped;
        outcome.result = std::move(stopped);
    }
    // When the whole run is stopped as well, an item stopped alone counts as cancelled but not
    // skipped.
    outcome.skipped = outcome.cancelled && encoded.stop->alone && !run.stop_requested();
    // Counted from the take, waits included: taken at 0 s, prepared by 10, encoded from 60 to 100
    // and checked by 105 gives 105.
    outcome.seconds = std::chrono::duration<double>(Clock::now() - encoded.taken).count();
    // `outcome` is a reference into `encoded`, so without the move it would be copied.
    return std::move(outcome);
}

}  // namespace vc::engine_parts
