/*
 * Ties a folder watcher to the window's queue and its runs. Files the watcher reports pass through
 * add_found, which matches them to rows and gathers the ids still to convert in found_waiting_;
 * run_found_rows starts one run for them all if none is going. When a run's outcome reaches
 * report_watched, it shows the result and tries run_found_rows again, so rows left waiting during
 * a run go into the next. watch_stopped_said_ carries the text of a stop over to the end of the
 * run it cancels.
 */
#include <QFileInfo>
#include <QPushButton>
#include <algorithm>
#include <utility>

#include "gui/dialogs.h"
#include "gui/folder_watch_runner.h"
#include "gui/item_list.h"
#include "gui/queue_model.h"
#include "gui/run_controller.h"
#include "gui/run_end.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "gui/window_parts.h"

// The watch of a folder: what it finds becomes rows, run with the choices made when it began.

using namespace window_parts;

namespace {

const QString WATCH_TITLE = QStringLiteral("Watch a Folder");

}  // namespace

void VideoConverterGUI::connect_watch() {
    connect(watch_, &FolderWatchRunner::itemsFound, this, &VideoConverterGUI::add_found);
    connect(run_, &RunController::itemFinished, watch_,
            [this](vc::ItemId, const vc::ItemOutcome& outcome) { watch_->finished(outcome); });
    connect(watch_, &FolderWatchRunner::folderAway, this, [this](const QString& folder) {
        status_label_->setText(
            QStringLiteral("'%1' is no longer there (unmounted?): waiting for it to come back.")
                .arg(folder));
    });
    connect(watch_, &FolderWatchRunner::folderBack, this,
            [this] { status_label_->setText(watching_text()); });
    connect(watch_, &FolderWatchRunner::ended, this, [this](const QString& why) {
        // The same text goes to the label and the box, and the watch is wound down before the box
        // is shown.
        const QString said = QStringLiteral("Stopped watching: %1").arg(why);
        stop_watching(said);
        dialogs_->show_error(this, WATCH_TITLE, said);
    });
}

QString VideoConverterGUI::watching_text() const {
    // A path that ends in a slash, such as "/", has an empty file name, so the whole path is shown
    // instead.
    const QString name = QFileInfo(watch_->folder()).fileName();
    return QStringLiteral("Watching '%1' for new files")
        .arg(name.isEmpty() ? watch_->folder() : name);
}

void VideoConverterGUI::toggle_watch() {
    if (watch_->active()) {
        stop_watching(QStringLiteral("Stopped watching '%1'.").arg(watch_->folder()));
        return;
    }
    const std::optional<QString> dir = output_dir();
    if (!dir) {
        dialogs_->show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select an output directory."));
        return;
    }
    const DialogQuestion question{
        QStringLiteral("Choose a folder to watch"), dialog_start_dir(), {}};
    const std::optional<QString> folder = dialogs_->ask_directory(this, question);
    if (!folder) {
        return;
    }
    // Remembers the folder that holds the chosen one: after "/media/in" it is "/media".
    remember_dialog_dir(QFileInfo(*folder).absolutePath());
    watch_choices_ = chosen_choices();
    watch_output_dir_ = *dir;
    if (const std::optional<QString> refused =
            watch_->start(*folder, to_std(*dir), *watch_choices_.kind)) {
        status_label_->setText(*refused);
        dialogs_->show_error(this, WATCH_TITLE, *refused);
        return;
    }
    // A text left from an earlier stop would make report_watched take this watch's first run for a
    // cancelled one.
    watch_stopped_said_.reset();
    found_waiting_.clear();
    watch_button_->setText(STOP_WATCHING_TEXT);
    status_label_->setText(watching_text());
}

void VideoConverterGUI::stop_watching(const QString& said) {
    watch_->stop();
    watch_button_->setText(WATCH_TEXT);
    // Emptied before the run is cancelled, so that its end finds no rows to start another run
    // with.
    found_waiting_.clear();
    status_label_->setText(said);
    if (run_->isRunning()) {
        // Its end says the watch has stopped, in place of the box of a run.
        watch_stopped_said_ = said;
        run_->cancel();
        cancel_button_->setEnabled(false);
        pause_button_->setEnabled(false);
    }
}

void VideoConverterGUI::add_found(const std::vector<vc::JobItem>& items) {
    std::vector<vc::JobItem> new_items;
    std::vector<vc::ItemId> again;
    // A file whose row is there but not finished falls through both branches: that row already
    // stands for it.
    for (const vc::JobItem& item : items) {
        const auto row = std::find_if(
            model_->rows().begin(), model_->rows().end(),
            [&](const QueueRow& r) { return !r.item.is_address && r.item.source == item.source; });
        if (row == model_->rows().end()) {
            new_items.push_back(item);
        } else if (is_finished(row->state)) {
            // Converted, or failed, and found again: changed since, or given the space it wanted.
            again.push_back(row->id);
        }
    }
    item_list_->read_again(run_->ready_again(again, true));
    found_waiting_.insert(again.begin(), again.end());
    // The ids from before the call are kept so that the rows add_files makes can be told apart
    // afterwards.
    std::set<vc::ItemId> before;
    for (const QueueRow& row : model_->rows()) {
        before.insert(row.id);
    }
    item_list_->add_files(new_items);
    for (const QueueRow& row : model_->rows()) {
        // Rows that joined the run going on wait for nothing more.
        if (!before.contains(row.id) && !run_->takes_more()) {
            found_waiting_.insert(row.id);
        }
    }
    run_found_rows();
}

void VideoConverterGUI::run_found_rows() {
    if (found_waiting_.empty() || run_->isRunning()) {
        return;
    }
    // The ids are copied out and the set emptied before the run starts, so the next batch holds
    // just what is found from here on.
    const std::vector<std::size_t> ids(found_waiting_.begin(), found_waiting_.end());
    found_waiting_.clear();
    start_run(ids, watch_output_dir_, watch_choices_);
    status_label_->setText(watching_text());
}

bool VideoConverterGUI::report_watched(const RunOutcome& outcome) {
    // False leaves the outcome to the caller: no watch is on, and none was stopped during this
    // run.
    if (!watch_->active() && !watch_stopped_said_) {
        return false;
    }
    show_run_ended();
    if (watch_stopped_said_) {
        // Taking the text out also clears it, so it answers for one run's end and no more.
        status_label_->setText(*std::exchange(watch_stopped_said_, std::nullopt));
        return true;
    }
    const EndMessages said = end_messages(outcome);
    progress_->set(said.bar);
    status_label_->setText(watching_text() + QStringLiteral(" · ") + said.status);
    notify_if_inactive(outcome);
    // Comes last because, when rows are waiting, it starts their run and replaces the status just
    // written with the plain watching text.
    run_found_rows();
    return true;
}
