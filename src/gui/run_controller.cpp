/*
 * Drives a run from the chosen rows to its final report. Rows wait in pending_ until their probe
 * has answered, feed_run() moves them in order to work_list_, and the engine's loop takes them
 * from there; its events come back to update rows_, progress_ and outcome_ and to emit signals.
 * The loop ends when it finds the list empty, so one run may need several loops, and
 * finish_if_done() decides when the run itself is over. begin() must come before line_up(), as it
 * resets what the run before left behind.
 */
#include "gui/run_controller.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "gui/item_logs.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/sources/preview.h"

namespace {

using namespace std::chrono_literals;

// The run's file and the free-space figure change at most this often.
constexpr auto DISK_INTERVAL = 1s;

QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

vc::SavedRun choices_of(const vc::JobSettings& settings, const vc::RunChoices& choices) {
    return {settings.output_dir, choices.quality, choices.cookies, {}, choices.kind};
}

}  // namespace

RunController::RunController(std::string saved_run_path, QObject* parent)
    : QObject(parent),
      saved_run_path_(std::move(saved_run_path)),
      save_timer_(new QTimer(this)),
      free_space_timer_(new QTimer(this)),
      engine_(this) {
    // Each timer marks the pause after a piece of disk work. A request that comes while it runs
    // only sets a due flag, which the timeout then serves once, however many requests there were.
    for (QTimer* timer : {save_timer_, free_space_timer_}) {
        timer->setSingleShot(true);
        timer->setInterval(DISK_INTERVAL);
    }
    connect(save_timer_, &QTimer::timeout, this, [this] {
        if (save_due_) {
            write_saved_run();
        }
    });
    connect(free_space_timer_, &QTimer::timeout, this, [this] {
        if (free_space_due_) {
            ask_free_space(free_space_dir_);
        }
    });
    // From here on, a change to the rows other than progress text calls keep_unfinished_items()
    // through the listener overrides.
    rows_.listen(this);
}

RunController::~RunController() {
    // This only asks the loop to end. The wait for it comes when engine_ is destroyed, before the
    // other members because it is declared last.
    stop_.request_stop();
    // The disk thread writes it before it goes: closing the window loses nobody's queue.
    if (save_due_) {
        write_saved_run();
    }
}

vc::ItemId RunController::add(vc::JobItem item) {
    const vc::ItemId id = rows_.add(std::move(item));
    join(id);
    return id;
}

bool RunController::clear() {
    if (running_) {
        return false;
    }
    rows_.clear();
    return true;
}

void RunController::set_picture(vc::ItemId id, std::string png) {
    rows_.set_picture(id, std::move(png));
}

void RunController::finish_row(vc::ItemId id, const vc::ItemOutcome& outcome) {
    // The row is brought up to date before the signal goes out, so a receiver that reads rows()
    // finds the state the outcome describes.
    rows_.finish(id, outcome);
    emit itemFinished(id, outcome);
}

bool RunController::start(std::vector<vc::JobItem> items, vc::JobSettings settings,
                          vc::RunChoices choices) {
    // begin() comes last in the test, so a refused or empty start leaves rows and run untouched.
    // It also sets running_, which is why the rows are then cleared directly: clear() would refuse
    // by now.
    if (running_ || items.empty() || !begin(std::move(settings), std::move(choices))) {
        return false;
    }
    rows_.clear();
    for (vc::JobItem& item : items) {
        const vc::ItemId id = rows_.add(item);
        count_in_run(id);
        // Goes straight to the work list, past pending_, because no probe will answer for these
        // items. The first one starts the loop and the others are appended behind it.
        add_to_list({id, std::move(item), std::nullopt});
    }
    return true;
}

bool RunController::begin(vc::JobSettings settings, vc::RunChoices choices) {
    if (running_) {
        return false;
    }
    // A cancelled run leaves its untaken items in the list; they must not slip into this one.
    for (const vc::ItemId id : work_list_.ids()) {
        work_list_.remove(id);
    }
    settings_ = std::move(settings);
    if (settings_.item_log_dir.empty()) {
        settings_.item_log_dir = new_run_log_dir();
        disk_.run(sweep_old_run_logs);
    }
    choices_ = std::move(choices);
    // Built from the members because the parameters have been moved from by now.
    run_choices_ = choices_of(settings_, choices_);
    saved_items_.reset();
    // A stop once requested cannot be withdrawn, so each run needs a new source; with the old one,
    // takes_more() would stay false after a Cancel.
    stop_ = std::stop_source();
    let_go();
    progress_.clear();
    shown_bar_.reset();
    remove_when_reported_.clear();
    running_ = true;
    ending_ = false;
    pending_.clear();
    run_order_.clear();
    run_items_.clear();
    outcome_ = RunOutcome{};
    // What a killed run left anywhere under the folder goes before this run fills it up.
    sweep_partial_files(settings_.output_dir);
    return true;
}

void RunController::line_up(const std::vector<vc::ItemId>& ids) {
    pending_.assign(ids.begin(), ids.end());
    // All rows are counted before the first is fed, so the bar and the status line know the whole
    // run from the start.
    for (const vc::ItemId id : ids) {
        count_in_run(id);
    }
    keep_unfinished_items();
    feed_run();
}

void RunController::join(vc::ItemId id) {
    if (takes_more()) {
        pending_.push_back(id);
        count_in_run(id);
    }
}

void RunController::count_in_run(vc::ItemId id) {
    if (const QueueRow* row = rows_.row(id)) {
        progress_.add(id, item_name(row->item).toStdString(), media_seconds(id));
    }
}

void RunController::described(vc::ItemId id, const vc::SourceInfo& source_info) {
    const QueueRow* row = rows_.row(id);
    // Taken out, or chosen again since this probe started.
    if (row == nullptr || row->source_info) {
        return;
    }
    // The probe must be in the row before feed_run() looks there for it, and before
    // media_seconds() reads the length from it.
    rows_.set_source_info(id, source_info);
    progress_.set_seconds(id, media_seconds(id));
    if (std::find(pending_.begin(), pending_.end(), id) != pending_.end()) {
        feed_run();
    }
}

bool RunController::set_skipped(vc::ItemId id, bool skipped) {
    const QueueRow* row = rows_.row(id);
    // Setting the mark needs an earlier output, but taking it away does not.
    if (running_ || row == nullptr || row->state != RowState::waiting ||
        (skipped && !row->earlier_output)) {
        return false;
    }
    rows_.set_skipped(id, skipped);
    return true;
}

void RunController::mark_failed(vc::ItemId id, const std::string& reason) {
    const QueueRow* row = rows_.row(id);
    if (row == nullptr) {
        return;
    }
    // Builds the outcome that the loop would have reported, so the row and the receivers of
    // itemFinished are served as for any other failure. The run's own tally, outcome_, is not
    // touched here.
    vc::ItemOutcome outcome;
    outcome.id = id;
    outcome.item = row->item;
    outcome.result = vc::Failure{reason};
    finish_row(id, outcome);
}

std::vector<vc::ItemId> RunController::ready_again(const std::vector<vc::ItemId>& ids,
                                                   bool read_unreadable) {
    std::vector<vc::ItemId> to_read;
    for (const vc::ItemId id : ids) {
        const QueueRow* row = rows_.row(id);
        if (row == nullptr || row->state == RowState::waiting ||
            (row->state == RowState::unreadable && !read_unreadable)) {
            continue;
        }
        // Has to be worked out before reset(), which sets the state to waiting. A done local file
        // is forgotten and returned for reading, a cancelled one keeps its probe, and a failed
        // address is reset but not returned, since its file comes only with the next download.
        const bool read_again =
            row->state != RowState::cancelled && row->state != RowState::skipped;
        if (read_again && !row->item.is_address) {
            to_read.push_back(id);
        }
        rows_.reset(id, read_again);
    }
    return to_read;
}

void RunController::sweep_partial_files(const std::string& dir) {
    if (!dir.empty()) {
        disk_.run([dir] { vc::remove_stale_partial_files_under(dir); });
    }
}

void RunController::ask_free_space(const QString& dir) {
    free_space_dir_ = dir;
    // Within the second only the last directory is remembered. Asks at 0, 0.3 and 0.7 seconds give
    // two lookups: the first at once, and at 1 second one for the directory asked about at 0.7.
    if (free_space_timer_->isActive()) {
        free_space_due_ = true;
        return;
    }
    free_space_due_ = false;
    free_space_timer_->start();
    // The directory is captured by value, so the answer names the one it was measured for even if
    // free_space_dir_ has changed since.
    run_then_callback(
        disk_, this, [dir] { return vc::free_bytes(dir.toStdString()); },
        [this, dir](const std::optional<std::uintmax_t>& free) {
            emit freeSpaceKnown(dir, free ? static_cast<qint64>(*free) : -1);
        });
}

// Works from the front and stops at the first local file without a probe, which keeps the run in
// the order of the rows. With local files 4, 5 and 6 pending, an answer for 5 moves nothing; once
// 4 answers, 4 and 5 both go and 6 stays.
void RunController::feed_run() {
    while (!pending_.empty()) {
        const vc::ItemId id = pending_.front();
        const QueueRow* row = rows_.row(id);
        if (row == nullptr) {
            progress_.remove(id);
        } else {
            if (!row->skipped && !row->item.is_address && !row->source_info) {
                break;
            }
            if (row->skipped) {
                // Left as converted before: not part of the run.
                progress_.remove(id);
            } else if (row->state == RowState::unreadable || row->state == RowState::failed) {
                // Known to fail already: counted, not tried again.
                vc::ItemOutcome outcome;
                outcome.id = id;
                outcome.item = row->item;
                outcome.result = vc::Failure{row->reason};
                // Used as the row's reason by RowStore::finish() when the recorded one is empty.
                outcome.failure_text = vc::CONVERSION_FAILED_TEXT;
                progress_.failed_before(id);
                run_order_.push_back(id);
                run_items_[id] = outcome.item;
                outcome_.outcomes.push_back(outcome);
                finish_row(id, outcome);
            } else {
                // An address goes without a probe, as its file is there only after the loop has
                // downloaded it.
                add_to_list(
                    {id, row->item, row->item.is_address ? std::nullopt : row->source_info});
            }
        }
        pending_.pop_front();
    }
    // Needed here as well as in loop_ended(): a run whose rows were all passed over or known to
    // fail starts no loop, so nothing else would end it.
    if (pending_.empty()) {
        finish_if_done();
    }
}

void RunController::add_to_list(vc::WorkItem item) {
    run_order_.push_back(item.id);
    run_items_[item.id] = item.item;
    work_list_.append(std::move(item));
    // A loop that is active takes the item from the list itself. If it was just about to return,
    // loop_ended() finds the item and starts the next loop.
    if (running_ && !engine_.active() && !stop_.stop_requested()) {
        start_loop();
    }
}

bool RunController::remove_from_work_list(vc::ItemId id) {
    // When the loop has the item already, the records below must stay, because its report is still
    // to come.
    if (!work_list_.remove(id)) {
        return false;
    }
    run_order_.erase(std::remove(run_order_.begin(), run_order_.end(), id), run_order_.end());
    run_items_.erase(id);
    progress_.remove(id);
    return true;
}

void RunController::start_loop() {
    engine_.start(
        work_list_, choices_, settings_, loop_events(), [this] { loop_ended(); }, stop_.get_token(),
        &control_);
}

void RunController::loop_ended() {
    if (!stop_.stop_requested() && !work_list_.empty()) {
        // Added after the loop had found the list empty.
        start_loop();
        return;
    }
    // With rows still waiting for their probe this does nothing: the run stays open without a loop
    // until feed_run() hands over the next item.
    finish_if_done();
}

void RunController::finish_if_done() {
    // ending_ keeps a second call from reporting the end twice while the disk job below is under
    // way.
    if (!running_ || ending_ || engine_.active()) {
        return;
    }
    const bool stopped = stop_.stop_requested();
    // A stopped run does not wait for what is still lined up; any other ends only when both queues
    // are empty.
    if (!stopped && (!pending_.empty() || !work_list_.empty())) {
        return;
    }
    RunOutcome outcome = std::move(outcome_);
    outcome_ = RunOutcome{};
    // Counts rows known to fail, which are in run_order_ too, but not those passed over or taken
    // out of the work list.
    outcome.item_count = run_order_.size();
    // A Cancel that comes after the last item has finished, with nothing left to run, does not
    // make the run a cancelled one.
    outcome.cancelled = stopped && (!work_list_.empty() ||
                                    std::any_of(outcome.outcomes.begin(), outcome.outcomes.end(),
                                                [](const auto& o) { return o.cancelled; }));
    pending_.clear();
    ending_ = true;
    // Ended, by itself or by Cancel: nothing of it is left to come back after a crash. The end is
    // reported once the disk thread has removed the file (and read the log's tail for the box).
    forget_saved_run();
    // The box shows the failed item's own log, and none when its encoder never ran.
    std::string log;
    if (outcome.shows_log()) {
        // A later match replaces an earlier one, so with several the box gets the log of the last
        // reported.
        for (const vc::ItemOutcome& item : outcome.outcomes) {
            if (!item.result && !item.cancelled && item.encoder_started) {
                log = vc::item_log_path(settings_.item_log_dir, item.id, item.item);
            }
        }
    }
    // Goes through the disk thread even when there is no log to read: its jobs run one at a time
    // in order, so the report cannot overtake the removal of the file asked for above.
    run_then_callback(
        disk_, this,
        [log, outcome = std::move(outcome)]() mutable {
            if (!log.empty()) {
                outcome.log_tail = item_log_story(log);
            }
            return outcome;
        },
        [this](const RunOutcome& outcome) { end_run(outcome); });
}

void RunController::end_run(const RunOutcome& outcome) {
    let_go();
    // Cleared before the signal, so that a receiver of allFinished can begin the next run at once;
    // begin() refuses while this is set.
    running_ = false;
    ending_ = false;
    emit allFinished(outcome);
}

vc::JobEvents RunController::loop_events() {
    vc::JobEvents events;
    events.on_stage = [this](vc::ItemId id, vc::ItemStage stage) { on_stage(id, stage); };
    events.on_download_progress = [this](vc::ItemId id, const vc::DownloadProgress& progress) {
        on_download_progress(id, progress);
    };
    events.on_downloaded = [this](vc::ItemId id, const std::string& path) {
        // Stored first, so that a receiver of itemDownloaded finds the path in the row.
        rows_.set_downloaded(id, path);
        emit itemDownloaded(id, QString::fromStdString(path));
    };
    events.on_encode_start = [this](vc::ItemId id, std::optional<double> duration) {
        progress_.encode_started(id, duration);
        show_progress();
    };
    events.on_encode_progress = [this](vc::ItemId id, const vc::EncodeProgress& progress) {
        on_encode_progress(id, progress);
    };
    events.on_encode_end = [this](vc::ItemId id) { on_encode_end(id); };
    events.on_item_finished = [this](vc::ItemId id, const vc::ItemOutcome& outcome) {
        on_item_finished(id, outcome);
    };
    return events;
}

void RunController::on_stage(vc::ItemId id, vc::ItemStage stage) {
    const bool downloading = stage == vc::ItemStage::downloading;
    // Also clears the row's progress text, so the download's last percentage does not carry over
    // into the conversion.
    rows_.set_state(id, downloading ? RowState::downloading : RowState::converting);
    emit itemStage(id, stage);
    if (downloading) {
        progress_.downloading(id);
    } else {
        progress_.converting(id, std::chrono::steady_clock::now());
    }
    show_progress();
}

void RunController::on_download_progress(vc::ItemId id, const vc::DownloadProgress& progress) {
    // Without a size the bar keeps bouncing.
    if (!progress.fraction) {
        return;
    }
    rows_.set_progress(id, vc::progress_caption(*progress.fraction, progress.seconds_left));
    progress_.download_progress(id, progress);
    show_progress();
}

void RunController::on_encode_progress(vc::ItemId id, const vc::EncodeProgress& progress) {
    rows_.set_progress(id, vc::progress_caption(progress.fraction, progress.seconds_left));
    progress_.encode_progress(id, progress);
    show_progress();
}

void RunController::on_encode_end(vc::ItemId id) {
    rows_.set_state(id, RowState::checking);
    emit itemChecking(id);
    progress_.encode_ended(id);
    show_progress();
}

void RunController::on_item_finished(vc::ItemId id, const vc::ItemOutcome& outcome) {
    progress_.finished(outcome);
    outcome_.outcomes.push_back(outcome);
    // The row is finished and reported even when it is about to go, so receivers of itemFinished
    // can still look it up; only then is it taken out. Its log is not read in that case, as no row
    // is left to show it.
    finish_row(id, outcome);
    if (remove_when_reported_.erase(id) > 0) {
        forget_in_run(id);
        rows_.remove(id);
    } else if (!outcome.result && !outcome.cancelled && outcome.encoder_started) {
        read_item_log(id, vc::item_log_path(settings_.item_log_dir, id, outcome.item));
    }
    show_progress();
}

void RunController::show_progress() {
    if (const std::optional<std::string> status = progress_.status_change()) {
        emit statusChanged(to_q(*status));
    }
    show_bar(progress_.bar(std::chrono::steady_clock::now()));
}

std::optional<double> RunController::media_seconds(vc::ItemId id) const {
    const QueueRow* row = rows_.row(id);
    // A length of zero or less counts as unknown, just like a missing one.
    if (row == nullptr || !row->source_info || !row->source_info->duration ||
        *row->source_info->duration <= 0) {
        return std::nullopt;
    }
    return row->source_info->duration;
}

void RunController::read_item_log(vc::ItemId id, const std::string& path) {
    // Captures the id, not a pointer to the row, because rows can move or go before the text is
    // back; set_log() looks the row up again and drops the text unless it still stands failed.
    run_then_callback(
        disk_, this, [path] { return item_log_story(path); },
        [this, id](const std::string& story) { rows_.set_log(id, story); });
}
