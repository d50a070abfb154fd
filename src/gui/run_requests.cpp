// What the user asks of a run while it goes on: take rows out, skip the one that runs, cancel,
// pause and resume.
#include <algorithm>
#include <chrono>

#include "gui/run_controller.h"

// Takes each row out at once if it can, and otherwise stops its item and leaves the row until the
// report comes. Unknown ids are passed over, so an id listed twice does no harm. The result is
// true when a row went or a stop was accepted.
bool RunController::remove(const std::vector<vc::ItemId>& ids) {
    bool removed = false;
    bool stopping = false;
    for (const vc::ItemId id : ids) {
        const QueueRow* row = rows_.row(id);
        if (row == nullptr) {
            continue;
        }
        const auto pending = std::find(pending_.begin(), pending_.end(), id);
        // Outside a run, or once finished, a row can go at once. Because || ends at the first
        // true, remove_from_work_list below is called only for a waiting row that nothing before
        // it has cleared.
        bool may_go = !running_ || is_finished(row->state);
        if (!may_go && pending != pending_.end()) {
            pending_.erase(pending);
            progress_.remove(id);
            may_go = true;
        }
        // A row chosen after Cancel is no part of the run.
        may_go = may_go || (row->state == RowState::waiting && remove_from_work_list(id)) ||
                 !run_items_.contains(id);
        if (may_go) {
            rows_.remove(id);
            removed = true;
        } else if (!remove_when_reported_.contains(id)) {
            // The loop has it: it stops, and goes once reported.
            stopping = stop_alone(id, true) || stopping;
            // The id is noted even when stop_alone refused, as for an item that has just finished,
            // since its report is still to come. A second request for the same id then does
            // nothing.
            remove_when_reported_.insert(id);
        }
    }
    // Called once after the loop, however many rows went.
    if (removed && running_) {
        feed_run();
    }
    return removed || stopping;
}

// Stops one item but, unlike remove(), leaves its row in the list. Each refusal is explained in
// the status line.
bool RunController::skip(vc::ItemId id) {
    const QueueRow* row = rows_.row(id);
    if (row == nullptr || !running_ || is_finished(row->state) || !run_items_.contains(id)) {
        emit statusChanged(QStringLiteral("Only the file being converted can be skipped."));
        return false;
    }
    const std::vector<vc::ItemId> waiting = work_list_.ids();
    if (std::find(waiting.begin(), waiting.end(), id) != waiting.end()) {
        emit statusChanged(
            QStringLiteral("%1 has not started yet; remove it instead.").arg(item_name(row->item)));
        return false;
    }
    return stop_alone(id, false);
}

// The id must have a row, because the pointer is used unchecked; both callers look it up first.
// `removing` changes only the wording.
bool RunController::stop_alone(vc::ItemId id, bool removing) {
    const QString name = item_name(rows_.row(id)->item);
    if (stop_.stop_requested()) {
        emit statusChanged(QStringLiteral("%1 stops with the cancelled run.").arg(name));
        return false;
    }
    if (!control_.stop_item(id)) {
        // Its report is on its way.
        emit statusChanged(removing ? QStringLiteral("%1 has just finished; it leaves the list "
                                                     "once its report is in.")
                                          .arg(name)
                                    : QStringLiteral("%1 has just finished; it can no longer "
                                                     "be skipped.")
                                          .arg(name));
        return false;
    }
    emit statusChanged(
        removing ? QStringLiteral("Stopping %1; it leaves the list once stopped.").arg(name)
                 : QStringLiteral("Skipping %1…").arg(name));
    return true;
}

// Drops the item from the run's order, its set of items, the progress and the outcomes, so
// converted() and failed() no longer count it. The outcomes left keep their order, and the row
// itself is not touched.
void RunController::forget_in_run(vc::ItemId id) {
    run_order_.erase(std::remove(run_order_.begin(), run_order_.end(), id), run_order_.end());
    run_items_.erase(id);
    progress_.remove(id);
    auto& outcomes = outcome_.outcomes;
    outcomes.erase(std::remove_if(outcomes.begin(), outcomes.end(),
                                  [id](const vc::ItemOutcome& o) { return o.id == id; }),
                   outcomes.end());
}

void RunController::cancel() {
    pending_.clear();
    // The stop is requested before let_go() resumes anything, so that a paused run does not go on
    // working before it learns of the cancel.
    stop_.request_stop();
    // The stop continues the encoder before it ends it; nothing is left paused.
    let_go();
    // With no loop running nothing else would end the run.
    if (running_ && !engine_.active()) {
        ContextCalls::of(this).post([this] { finish_if_done(); });
    }
}

bool RunController::pause() {
    // control_.pause() stands last because it acts: it is tried only when every other condition
    // allows a pause.
    if (!running_ || ending_ || stop_.stop_requested() || paused() || !control_.pause()) {
        return false;
    }
    progress_.pause(std::chrono::steady_clock::now());
    // Before any bar has been shown there is no fraction to repeat, so 0 is sent.
    emit progressChanged(shown_bar_ ? shown_bar_->fraction : 0.0, QStringLiteral("Paused"));
    emit pausedChanged(true);
    return true;
}

bool RunController::resume() {
    if (!paused()) {
        return false;
    }
    let_go();
    // After let_go(), paused() is false and the bar's own caption returns. The bar may equal the
    // one last shown, so `again` forces the signal; without it "Paused" could stay on screen.
    show_bar(progress_.bar(std::chrono::steady_clock::now()), true);
    return true;
}

void RunController::let_go() {
    // Told to resume even when nothing is paused, as cancel() may call this at any time. paused()
    // must still be true after this call for the clock to resume and the signal to go out.
    control_.resume();
    if (!paused()) {
        return;
    }
    progress_.resume(std::chrono::steady_clock::now());
    emit pausedChanged(false);
}

void RunController::show_bar(const vc::RunProgress::Bar& bar, bool again) {
    // An unchanged bar sends no signal, which spares the window repeated updates.
    if (!again && shown_bar_ == bar) {
        return;
    }
    shown_bar_ = bar;
    emit progressChanged(bar.fraction,
                         paused() ? QStringLiteral("Paused") : QString::fromStdString(bar.caption));
}
