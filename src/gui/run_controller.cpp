#include "gui/run_controller.h"

#include <QAbstractItemModel>
#include <algorithm>
#include <iostream>
#include <utility>

#include "gui/dispatch.h"
#include "gui/queue_model.h"
#include "pipeline/engine/conversion_recipe.h"
#include "pipeline/tools/progress.h"

namespace {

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

std::size_t QueueSummary::converted() const {
    std::size_t count = 0;
    for (const auto& outcome : outcomes) {
        count += outcome.result ? 1 : 0;
    }
    return count;
}

std::size_t QueueSummary::failed() const {
    std::size_t count = 0;
    for (const auto& outcome : outcomes) {
        count += !outcome.result && !outcome.cancelled ? 1 : 0;
    }
    return count;
}

RunController::RunController(QueueModel* model, std::string saved_run_path, QObject* parent)
    : QObject(parent),
      model_(model),
      calls_(new EventThreadCalls(this)),
      saved_run_path_(std::move(saved_run_path)),
      engine_(calls_) {
    show_rows_in_model();
}

RunController::~RunController() {
    stop_.request_stop();
}

void RunController::show_rows_in_model() {
    connect(this, &RunController::itemStage, model_,
            [model = model_](vc::ItemId id, vc::ItemStage stage) {
                model->set_state(id, stage == vc::ItemStage::downloading ? RowState::downloading
                                                                         : RowState::converting);
            });
    connect(this, &RunController::itemProgress, model_, &QueueModel::set_progress);
    connect(this, &RunController::itemChecking, model_,
            [model = model_](vc::ItemId id) { model->set_state(id, RowState::checking); });
    connect(this, &RunController::itemFinished, model_, &QueueModel::finish);
    connect(this, &RunController::itemDescribed, model_, &QueueModel::set_source);
    connect(this, &RunController::itemReady, model_, &QueueModel::reset);
    connect(this, &RunController::itemRemoved, model_, &QueueModel::remove);
    // The file on disk follows the rows.
    for (const auto signal :
         {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(model_, signal, this, &RunController::keep_unfinished_items);
    }
    connect(model_, &QAbstractItemModel::modelReset, this, &RunController::keep_unfinished_items);
    connect(model_, &QAbstractItemModel::dataChanged, this, &RunController::keep_unfinished_items);
}

bool RunController::start(std::vector<vc::JobItem> items, vc::JobSettings settings,
                          vc::RunChoices choices) {
    if (running_ || items.empty() || !begin(std::move(settings), std::move(choices))) {
        return false;
    }
    model_->clear();
    for (vc::JobItem& item : items) {
        const vc::ItemId id = model_->add(item);
        add_to_list({id, std::move(item), std::nullopt});
    }
    return true;
}

bool RunController::begin(vc::JobSettings settings, vc::RunChoices choices) {
    if (running_) {
        return false;
    }
    for (const vc::ItemId id : list_.ids()) {
        list_.remove(id);
    }
    settings_ = std::move(settings);
    choices_ = std::move(choices);
    run_choices_ = choices_of(settings_, choices_);
    saved_items_.reset();
    encoding_.reset();
    downloading_.reset();
    past_encode_.clear();
    last_download_caption_.clear();
    stop_ = std::stop_source();
    running_ = true;
    pending_.clear();
    run_order_.clear();
    run_items_.clear();
    summary_ = QueueSummary{};
    return true;
}

void RunController::take(const std::vector<vc::ItemId>& ids) {
    pending_.assign(ids.begin(), ids.end());
    keep_unfinished_items();
    feed_run();
}

void RunController::join(vc::ItemId id) {
    if (takes_more()) {
        pending_.push_back(id);
    }
}

void RunController::described(vc::ItemId id, const vc::SourceInfo& source) {
    const QueueRow* row = model_->row(id);
    // Taken out, or chosen again since this probe started.
    if (row == nullptr || row->source) {
        return;
    }
    emit itemDescribed(id, source);
    if (std::find(pending_.begin(), pending_.end(), id) != pending_.end()) {
        feed_run();
    }
}

void RunController::mark_failed(vc::ItemId id, const std::string& reason) {
    const QueueRow* row = model_->row(id);
    if (row == nullptr) {
        return;
    }
    vc::ItemOutcome outcome;
    outcome.id = id;
    outcome.item = row->item;
    outcome.result = vc::Failure{reason};
    emit itemFinished(id, outcome);
}

std::vector<vc::ItemId> RunController::ready_again(const std::vector<vc::ItemId>& ids,
                                                   bool read_unreadable) {
    std::vector<vc::ItemId> to_read;
    for (const vc::ItemId id : ids) {
        const QueueRow* row = model_->row(id);
        if (row == nullptr || row->state == RowState::waiting ||
            (row->state == RowState::unreadable && !read_unreadable)) {
            continue;
        }
        const bool read_again = row->state != RowState::cancelled;
        if (read_again && !row->item.is_address) {
            to_read.push_back(id);
        }
        emit itemReady(id, read_again);
    }
    return to_read;
}

bool RunController::remove(const std::vector<vc::ItemId>& ids) {
    bool removed = false;
    for (const vc::ItemId id : ids) {
        const QueueRow* row = model_->row(id);
        if (row == nullptr) {
            continue;
        }
        const auto pending = std::find(pending_.begin(), pending_.end(), id);
        bool may_go = !running_ || is_finished(row->state);
        if (!may_go && pending != pending_.end()) {
            pending_.erase(pending);
            may_go = true;
        }
        // The item the loop has taken already stays.
        may_go = may_go || (row->state == RowState::waiting && take_out_of_list(id));
        if (may_go) {
            emit itemRemoved(id);
            removed = true;
        }
    }
    if (removed && running_) {
        feed_run();
    }
    return removed;
}

void RunController::cancel() {
    pending_.clear();
    stop_.request_stop();
    // With no loop running nothing else would end the run.
    if (running_ && !engine_.active()) {
        calls_->post([this] { finish_if_done(); });
    }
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

void RunController::feed_run() {
    while (!pending_.empty()) {
        const vc::ItemId id = pending_.front();
        const QueueRow* row = model_->row(id);
        if (row != nullptr) {
            if (!row->item.is_address && !row->source) {
                break;
            }
            if (row->state == RowState::unreadable || row->state == RowState::failed) {
                // Known to fail already: counted, not tried again.
                vc::ItemOutcome outcome;
                outcome.id = id;
                outcome.item = row->item;
                outcome.result = vc::Failure{row->reason.toStdString()};
                outcome.failure_text = vc::CONVERSION_FAILED_TEXT;
                run_order_.push_back(id);
                run_items_[id] = outcome.item;
                summary_.outcomes.push_back(outcome);
                emit itemFinished(id, outcome);
            } else {
                add_to_list({id, row->item, row->item.is_address ? std::nullopt : row->source});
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
    list_.append(std::move(item));
    if (running_ && !engine_.active() && !stop_.stop_requested()) {
        start_loop();
    }
}

bool RunController::take_out_of_list(vc::ItemId id) {
    if (!list_.remove(id)) {
        return false;
    }
    run_order_.erase(std::remove(run_order_.begin(), run_order_.end(), id), run_order_.end());
    run_items_.erase(id);
    return true;
}

void RunController::start_loop() {
    engine_.start(
        list_, choices_, settings_, loop_events(), [this] { loop_ended(); }, stop_.get_token());
}

void RunController::loop_ended() {
    if (!stop_.stop_requested() && !list_.empty()) {
        // Added after the loop had found the list empty.
        start_loop();
        return;
    }
    finish_if_done();
}

void RunController::finish_if_done() {
    if (!running_ || engine_.active()) {
        return;
    }
    const bool stopped = stop_.stop_requested();
    if (!stopped && (!pending_.empty() || !list_.empty())) {
        return;
    }
    QueueSummary summary = std::move(summary_);
    summary_ = QueueSummary{};
    summary.item_count = run_order_.size();
    summary.cancelled =
        stopped && (!list_.empty() || std::any_of(summary.outcomes.begin(), summary.outcomes.end(),
                                                  [](const auto& o) { return o.cancelled; }));
    running_ = false;
    pending_.clear();
    // Ended, by itself or by Cancel: nothing of it is left to come back after a crash.
    vc::forget_run(saved_run_path_);
    saved_items_.reset();
    emit allFinished(summary);
}

void RunController::keep_unfinished_items() {
    // Outside a run only the items of an interrupted one are kept, until a run ends them.
    if (!running_ && !saved_items_) {
        return;
    }
    std::vector<vc::JobItem> items;
    for (const QueueRow& row : model_->rows()) {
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
        vc::forget_run(saved_run_path_);
        saved_items_.reset();
        return;
    }
    vc::SavedRun run = run_choices_;
    run.items = items;
    if (const std::string problem = vc::save_run(run, saved_run_path_); !problem.empty()) {
        std::cerr << "Warning: The queue cannot be kept for after a crash: " << problem
                  << std::endl;
    }
    saved_items_ = std::move(items);
}

vc::JobEvents RunController::loop_events() {
    vc::JobEvents events;
    events.on_stage = [this](vc::ItemId id, vc::ItemStage stage) { on_stage(id, stage); };
    events.on_download_progress = [this](vc::ItemId id, const vc::DownloadProgress& progress) {
        on_download_progress(id, progress);
    };
    events.on_encode_start = [this](vc::ItemId, std::optional<double> duration) {
        if (!duration) {
            emit progressChanged(-1.0, QString());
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
        if (downloading_ == id) {
            downloading_.reset();
        }
    }
    emit itemStage(id, stage);
    if (downloading && (encoding_ || earlier_may_encode(id))) {
        return;
    }
    emit statusChanged(status_of(id, stage_text(stage)));
    emit progressChanged(downloading ? -1.0 : 0.0,
                         downloading ? caption_of(id, QString()) : QString());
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
    emit itemProgress(id, caption);
    if (!encoding_ && !earlier_may_encode(id)) {
        emit progressChanged(update.fraction, caption_of(id, caption));
    }
}

void RunController::on_encode_progress(vc::ItemId id, const vc::EncodeProgress& progress) {
    const QString caption = progress_caption(progress);
    emit itemProgress(id, caption);
    emit progressChanged(progress.fraction, caption_of(id, caption));
}

void RunController::on_encode_end(vc::ItemId id) {
    emit itemChecking(id);
    if (encoding_ == id) {
        encoding_.reset();
    }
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
    if (bar_bouncing_from_download && !encoding_) {
        emit progressChanged(0.0, QString());
    }
    summary_.outcomes.push_back(outcome);
    emit itemFinished(id, outcome);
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
        emit progressChanged(-1.0, caption_of(*downloading_, QString()));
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
