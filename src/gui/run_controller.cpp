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
#include "pipeline/tools/progress.h"

namespace {

using namespace std::chrono_literals;

// The run's file and the free-space figure change at most this often.
constexpr auto DISK_INTERVAL = 1s;

QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

QString stage_text(vc::ItemStage stage) {
    return stage == vc::ItemStage::downloading ? QStringLiteral("Downloading video...")
                                               : QStringLiteral("Converting video...");
}

// "42 % — 1:23 left", or just "42 %" while ffmpeg has not reported its speed.
QString progress_caption(const vc::EncodeProgress& update) {
    QString text = QString::number(static_cast<int>(update.fraction * 100)) + QStringLiteral(" %");
    if (update.seconds_left) {
        text += QStringLiteral(" — ") + to_q(vc::format_clock(*update.seconds_left)) +
                QStringLiteral(" left");
    }
    return text;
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
    rows_.listen(this);
}

RunController::~RunController() {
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
    rows_.finish(id, outcome);
    emit itemFinished(id, outcome);
}

bool RunController::start(std::vector<vc::JobItem> items, vc::JobSettings settings,
                          vc::RunChoices choices) {
    if (running_ || items.empty() || !begin(std::move(settings), std::move(choices))) {
        return false;
    }
    rows_.clear();
    for (vc::JobItem& item : items) {
        const vc::ItemId id = rows_.add(item);
        add_to_list({id, std::move(item), std::nullopt});
    }
    return true;
}

bool RunController::begin(vc::JobSettings settings, vc::RunChoices choices) {
    if (running_) {
        return false;
    }
    for (const vc::ItemId id : work_list_.ids()) {
        work_list_.remove(id);
    }
    settings_ = std::move(settings);
    if (settings_.item_log_dir.empty()) {
        settings_.item_log_dir = new_run_log_dir();
        disk_.run(sweep_old_run_logs);
    }
    choices_ = std::move(choices);
    run_choices_ = choices_of(settings_, choices_);
    saved_items_.reset();
    encoding_.reset();
    downloading_.reset();
    past_encode_.clear();
    known_to_fail_.clear();
    last_download_caption_.clear();
    encoding_fraction_ = 0;
    first_encode_at_.reset();
    encoded_seconds_ = 0;
    stop_ = std::stop_source();
    let_go();
    paused_for_ = {};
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
    keep_unfinished_items();
    feed_run();
}

void RunController::join(vc::ItemId id) {
    if (takes_more()) {
        pending_.push_back(id);
    }
}

void RunController::described(vc::ItemId id, const vc::SourceInfo& source_info) {
    const QueueRow* row = rows_.row(id);
    // Taken out, or chosen again since this probe started.
    if (row == nullptr || row->source_info) {
        return;
    }
    rows_.set_source_info(id, source_info);
    if (std::find(pending_.begin(), pending_.end(), id) != pending_.end()) {
        feed_run();
    }
}

bool RunController::set_skipped(vc::ItemId id, bool skipped) {
    const QueueRow* row = rows_.row(id);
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
    if (free_space_timer_->isActive()) {
        free_space_due_ = true;
        return;
    }
    free_space_due_ = false;
    free_space_timer_->start();
    run_then_callback(
        disk_, this, [dir] { return vc::free_bytes(dir.toStdString()); },
        [this, dir](const std::optional<std::uintmax_t>& free) {
            emit freeSpaceKnown(dir, free ? static_cast<qint64>(*free) : -1);
        });
}

void RunController::feed_run() {
    while (!pending_.empty()) {
        const vc::ItemId id = pending_.front();
        const QueueRow* row = rows_.row(id);
        if (row != nullptr) {
            if (!row->skipped && !row->item.is_address && !row->source_info) {
                break;
            }
            if (row->skipped) {
                // Left as converted before: not part of the run.
            } else if (row->state == RowState::unreadable || row->state == RowState::failed) {
                // Known to fail already: counted, not tried again.
                vc::ItemOutcome outcome;
                outcome.id = id;
                outcome.item = row->item;
                outcome.result = vc::Failure{row->reason};
                outcome.failure_text = vc::CONVERSION_FAILED_TEXT;
                known_to_fail_.insert(id);
                run_order_.push_back(id);
                run_items_[id] = outcome.item;
                outcome_.outcomes.push_back(outcome);
                finish_row(id, outcome);
            } else {
                add_to_list(
                    {id, row->item, row->item.is_address ? std::nullopt : row->source_info});
            }
        }
        pending_.pop_front();
    }
    if (pending_.empty()) {
        finish_if_done();
    }
}

void RunController::add_to_list(vc::WorkItem item) {
    run_order_.push_back(item.id);
    run_items_[item.id] = item.item;
    work_list_.append(std::move(item));
    if (running_ && !engine_.active() && !stop_.stop_requested()) {
        start_loop();
    }
}

bool RunController::remove_from_work_list(vc::ItemId id) {
    if (!work_list_.remove(id)) {
        return false;
    }
    run_order_.erase(std::remove(run_order_.begin(), run_order_.end(), id), run_order_.end());
    run_items_.erase(id);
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
    finish_if_done();
}

void RunController::finish_if_done() {
    if (!running_ || ending_ || engine_.active()) {
        return;
    }
    const bool stopped = stop_.stop_requested();
    if (!stopped && (!pending_.empty() || !work_list_.empty())) {
        return;
    }
    RunOutcome outcome = std::move(outcome_);
    outcome_ = RunOutcome{};
    outcome.item_count = run_order_.size();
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
        for (const vc::ItemOutcome& item : outcome.outcomes) {
            if (!item.result && !item.cancelled && item.encoder_started) {
                log = vc::item_log_path(settings_.item_log_dir, item.id, item.item);
            }
        }
    }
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
        rows_.set_downloaded(id, path);
        emit itemDownloaded(id, QString::fromStdString(path));
    };
    events.on_encode_start = [this](vc::ItemId, std::optional<double> duration) {
        if (!duration) {
            show_bar(-1.0, QString());
        }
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
    if (downloading) {
        downloading_ = id;
    } else {
        encoding_ = id;
        encoding_fraction_ = 0;
        if (!first_encode_at_) {
            first_encode_at_ = std::chrono::steady_clock::now();
        }
        if (downloading_ == id) {
            downloading_.reset();
        }
    }
    rows_.set_state(id, downloading ? RowState::downloading : RowState::converting);
    emit itemStage(id, stage);
    if (downloading && (encoding_ || earlier_may_encode(id))) {
        return;
    }
    emit statusChanged(status_of(id, stage_text(stage)));
    if (!downloading && several()) {
        show_run_on_bar();
        return;
    }
    show_bar(downloading ? -1.0 : 0.0, downloading ? caption_of(id, QString()) : QString());
}

void RunController::on_download_progress(vc::ItemId id, const vc::DownloadProgress& progress) {
    // Without a size the bar keeps bouncing.
    if (!progress.fraction) {
        return;
    }
    vc::EncodeProgress update;
    update.fraction = *progress.fraction;
    update.seconds_left = progress.seconds_left;
    const QString caption = progress_caption(update);
    QString& last = last_download_caption_[id];
    if (last == caption) {
        return;
    }
    last = caption;
    rows_.set_progress(id, caption.toStdString());
    if (!encoding_ && !earlier_may_encode(id)) {
        show_bar(update.fraction, caption_of(id, caption));
    }
}

void RunController::on_encode_progress(vc::ItemId id, const vc::EncodeProgress& progress) {
    const QString caption = progress_caption(progress);
    rows_.set_progress(id, caption.toStdString());
    if (several()) {
        encoding_fraction_ = progress.fraction;
        show_run_on_bar();
        return;
    }
    show_bar(progress.fraction, caption_of(id, caption));
}

void RunController::on_encode_end(vc::ItemId id) {
    rows_.set_state(id, RowState::checking);
    emit itemChecking(id);
    if (encoding_ == id) {
        encoding_.reset();
    }
    encoded_seconds_ += media_seconds(id).value_or(0);
    past_encode_.insert(id);
    hand_bar_to_download();
}

void RunController::on_item_finished(vc::ItemId id, const vc::ItemOutcome& outcome) {
    // A download that failed leaves the bar bouncing; the bar shows nothing done instead.
    const bool bar_bouncing_from_download = outcome.item.is_address && !outcome.encoder_started;
    if (downloading_ == id) {
        downloading_.reset();
    }
    if (encoding_ == id) {  // failed before ffmpeg started
        encoding_.reset();
    }
    if (past_encode_.insert(id).second && id != downloading_) {
        hand_bar_to_download();
    }
    outcome_.outcomes.push_back(outcome);
    finish_row(id, outcome);
    if (remove_when_reported_.erase(id) > 0) {
        forget_in_run(id);
        rows_.remove(id);
    } else if (!outcome.result && !outcome.cancelled && outcome.encoder_started) {
        read_item_log(id, vc::item_log_path(settings_.item_log_dir, id, outcome.item));
    }
    if (several()) {
        show_run_on_bar();
    } else if (bar_bouncing_from_download && !encoding_) {
        show_bar(0.0, QString());
    }
}

std::optional<double> RunController::media_seconds(vc::ItemId id) const {
    const QueueRow* row = rows_.row(id);
    if (row == nullptr || !row->source_info || !row->source_info->duration ||
        *row->source_info->duration <= 0) {
        return std::nullopt;
    }
    return row->source_info->duration;
}

void RunController::read_item_log(vc::ItemId id, const std::string& path) {
    run_then_callback(
        disk_, this, [path] { return item_log_story(path); },
        [this, id](const std::string& story) { rows_.set_log(id, story); });
}

std::vector<vc::ItemId> RunController::bar_items() const {
    std::vector<vc::ItemId> items;
    for (const vc::ItemId id : run_order_) {
        if (!known_to_fail_.contains(id)) {
            items.push_back(id);
        }
    }
    items.insert(items.end(), pending_.begin(), pending_.end());
    return items;
}

RunController::RunWork RunController::run_work() const {
    const std::vector<vc::ItemId> items = bar_items();
    double known = 0;
    std::size_t known_count = 0;
    for (const vc::ItemId id : items) {
        if (const std::optional<double> seconds = media_seconds(id)) {
            known += *seconds;
            ++known_count;
        }
    }
    const double average = known_count > 0 ? known / static_cast<double>(known_count) : 1.0;
    const auto weight = [&](vc::ItemId id) { return media_seconds(id).value_or(average); };
    RunWork work;
    for (const vc::ItemId id : items) {
        work.total += weight(id);
    }
    // An item counts whole once its encode is over (its check may still run) or it has ended.
    std::set<vc::ItemId> whole(past_encode_.begin(), past_encode_.end());
    for (const vc::ItemOutcome& finished : outcome_.outcomes) {
        if (!known_to_fail_.contains(finished.id)) {
            whole.insert(finished.id);
        }
    }
    for (const vc::ItemId id : whole) {
        work.done += weight(id);
    }
    if (encoding_) {
        work.done += weight(*encoding_) * encoding_fraction_;
    }
    work.done = std::min(work.done, work.total);
    return work;
}

QString RunController::run_caption(const RunWork& work) const {
    const double fraction = work.total > 0 ? work.done / work.total : 0.0;
    QString text = QString::number(static_cast<int>(fraction * 100)) + QStringLiteral(" %");
    // The speed so far: media seconds encoded for each second since the first encode began.
    const double encoded =
        encoded_seconds_ +
        (encoding_ ? media_seconds(*encoding_).value_or(0) * encoding_fraction_ : 0.0);
    if (first_encode_at_ && encoded > 0 && work.done < work.total) {
        // The clock stands while the run is paused.
        const auto now = std::chrono::steady_clock::now();
        const auto paused_now = paused_at_ ? now - std::max(*paused_at_, *first_encode_at_)
                                           : std::chrono::steady_clock::duration{};
        const std::chrono::duration<double> spent =
            now - *first_encode_at_ - paused_for_ - paused_now;
        if (spent.count() >= 1) {
            const double left = (work.total - work.done) * spent.count() / encoded;
            text += QStringLiteral(" — ") + to_q(vc::format_clock(left)) + QStringLiteral(" left");
        }
    }
    return text + QStringLiteral(" · %1 of %2 done")
                      .arg(outcome_.outcomes.size() - known_to_fail_.size())
                      .arg(bar_items().size());
}

void RunController::show_run_on_bar() {
    if (downloading_ && !encoding_ && !earlier_may_encode(*downloading_)) {
        return;
    }
    const RunWork work = run_work();
    show_bar(work.total > 0 ? work.done / work.total : 0.0, run_caption(work));
}

bool RunController::earlier_may_encode(vc::ItemId id) const {
    for (const vc::ItemId earlier : run_order_) {
        if (earlier == id) {
            return false;
        }
        if (!past_encode_.contains(earlier)) {
            return true;
        }
    }
    return false;
}

void RunController::hand_bar_to_download() {
    if (downloading_ && !encoding_ && !earlier_may_encode(*downloading_)) {
        emit statusChanged(status_of(*downloading_, stage_text(vc::ItemStage::downloading)));
        show_bar(-1.0, caption_of(*downloading_, QString()));
    }
}

QString RunController::status_of(vc::ItemId id, const QString& text) const {
    const std::size_t count = run_order_.size() + pending_.size();
    const auto at = std::find(run_order_.begin(), run_order_.end(), id);
    if (count <= 1 || at == run_order_.end()) {
        return text;
    }
    return QStringLiteral("File %1 of %2: %3 — %4")
        .arg(at - run_order_.begin() + 1)
        .arg(count)
        .arg(item_name(run_items_.at(id)), text);
}

QString RunController::caption_of(vc::ItemId id, const QString& caption) const {
    const std::size_t count = run_order_.size() + pending_.size();
    const auto at = std::find(run_order_.begin(), run_order_.end(), id);
    if (count <= 1 || at == run_order_.end()) {
        return caption;
    }
    return caption + QStringLiteral(" · %1 of %2").arg(at - run_order_.begin() + 1).arg(count);
}
