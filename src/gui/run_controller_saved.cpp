#include "gui/run_controller.h"

#include <QTimer>
#include <iostream>
#include <utility>

// The file that keeps a run's unfinished items for after a crash: what it holds of the rows, and
// when it is written.

void RunController::watch_saved_run(
    std::function<void(const std::optional<vc::SavedRun>&)> written) {
    saved_run_written_ = std::move(written);
}

std::optional<vc::SavedRun> RunController::interrupted_run() const {
    return vc::load_run(saved_run_path_);
}

void RunController::keep_interrupted(const vc::SavedRun& run) {
    run_choices_ = run;
    run_choices_.items.clear();
    saved_items_ = run.items;
    keep_unfinished_items();
}

void RunController::forget_interrupted() {
    if (!running_ && !saved_items_) {
        forget_saved_run();
    }
}

void RunController::keep_unfinished_items() {
    // Outside a run (or once it is over) only the items of an interrupted one are kept, until a
    // run ends them.
    if ((!running_ || ending_) && !saved_items_) {
        return;
    }
    std::vector<vc::JobItem> items;
    for (const QueueRow& row : rows_.rows()) {
        if (!is_finished(row.state)) {
            items.push_back(row.item);
        }
    }
    // Progress changes the rows ten times a second; the file only changes with the items.
    if (saved_items_ && *saved_items_ == items) {
        return;
    }
    if (items.empty() && !running_) {
        // The user has taken the interrupted run's items out of the list.
        forget_saved_run();
        return;
    }
    saved_items_ = std::move(items);
    save_due_ = true;
    if (!save_timer_->isActive()) {
        write_saved_run();
    }
}

void RunController::write_saved_run() {
    save_due_ = false;
    save_timer_->start();
    vc::SavedRun run = run_choices_;
    run.items = saved_items_.value_or(std::vector<vc::JobItem>{});
    disk_.run([run = std::move(run), path = saved_run_path_, written = saved_run_written_] {
        if (const std::string problem = vc::save_run(run, path); !problem.empty()) {
            std::cerr << "Warning: The queue cannot be kept for after a crash: " << problem
                      << std::endl;
        }
        if (written) {
            written(run);
        }
    });
}

void RunController::forget_saved_run() {
    save_due_ = false;
    save_timer_->stop();
    saved_items_.reset();
    disk_.run([path = saved_run_path_, written = saved_run_written_] {
        vc::forget_run(path);
        if (written) {
            written(std::nullopt);
        }
    });
}
