// What the user asks of a run while it goes on: take rows out, skip the one that runs, cancel,
// pause and resume.
#include <algorithm>
#include <chrono>

#include "gui/run_controller.h"

bool RunController::remove(const std::vector<vc::ItemId>& ids) {
    bool removed = false;
    bool stopping = false;
    for (const vc::ItemId id : ids) {
        const QueueRow* row = rows_.row(id);
        if (row == nullptr) {
            continue;
        }
        const auto pending = std::find(pending_.begin(), pending_.end(), id);
        bool may_go = !running_ || is_finished(row->state);
        if (!may_go && pending != pending_.end()) {
            pending_.erase(pending);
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
            remove_when_reported_.insert(id);
        }
    }
    if (removed && running_) {
        feed_run();
    }
    return removed || stopping;
}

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

void RunController::forget_in_run(vc::ItemId id) {
    run_order_.erase(std::remove(run_order_.begin(), run_order_.end(), id), run_order_.end());
    run_items_.erase(id);
    past_encode_.erase(id);
    auto& outcomes = outcome_.outcomes;
    outcomes.erase(std::remove_if(outcomes.begin(), outcomes.end(),
                                  [id](const vc::ItemOutcome& o) { return o.id == id; }),
                   outcomes.end());
}

void RunController::cancel() {
    pending_.clear();
    stop_.request_stop();
    // The stop continues the encoder before it ends it; nothing is left paused.
    let_go();
    // With no loop running nothing else would end the run.
    if (running_ && !engine_.active()) {
        ContextCalls::of(this).post([this] { finish_if_done(); });
    }
}

bool RunController::pause() {
    if (!running_ || ending_ || stop_.stop_requested() || paused() || !control_.pause()) {
        return false;
    }
    paused_at_ = std::chrono::steady_clock::now();
    emit progressChanged(bar_fraction_, QStringLiteral("Paused"));
    emit pausedChanged(true);
    return true;
}

bool RunController::resume() {
    if (!paused()) {
        return false;
    }
    let_go();
    if (several()) {
        show_run_on_bar();
    } else {
        show_bar(bar_fraction_, bar_caption_);
    }
    return true;
}

void RunController::let_go() {
    control_.resume();
    if (!paused_at_) {
        return;
    }
    if (first_encode_at_) {
        paused_for_ += std::chrono::steady_clock::now() - std::max(*paused_at_, *first_encode_at_);
    }
    paused_at_.reset();
    emit pausedChanged(false);
}

void RunController::show_bar(double fraction, const QString& caption) {
    bar_fraction_ = fraction;
    bar_caption_ = caption;
    emit progressChanged(fraction, paused() ? QStringLiteral("Paused") : caption);
}
