/*
 * Runs conversion jobs on a worker thread and turns its reports into signals on the event thread.
 * begin() resets the state of a run, add() fills the list and starts the loop when none is active,
 * and run_loop() works through the list and then posts loop_ended(). That either starts another
 * loop for items added late or lets finish_if_done() close the run and emit allFinished. The
 * loop's callbacks post their changes, so the record of what encodes, what downloads and what is
 * past encoding is touched on the event thread alone.
 */
#include "gui/conversion_queue.h"

#include <QFileInfo>
#include <algorithm>
#include <mutex>
#include <utility>

#include "gui/dispatch.h"
#include "pipeline/progress.h"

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
    // The cast cuts off the rest of a percent: a fraction of 0.429 shows as "42 %", and 100
    // appears only once the fraction reaches 1.
    QString text = QString::number(static_cast<int>(update.fraction * 100)) + QStringLiteral(" %");
    if (update.seconds_left) {
        text += QStringLiteral(" — ") + to_q(vc::format_clock(*update.seconds_left)) +
                QStringLiteral(" left");
    }
    return text;
}

}  // namespace

QString item_name(const vc::JobItem& item) {
    return item.is_address ? to_q(item.source) : QFileInfo(to_q(item.source)).fileName();
}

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
        // A cancelled item without a result is in neither count, so converted() and failed() may
        // add up to less than the outcomes.
        count += !outcome.result && !outcome.cancelled ? 1 : 0;
    }
    return count;
}

ConversionQueue::ConversionQueue(QObject* parent)
    : QObject(parent), calls_(new EventThreadCalls(this)) {}

ConversionQueue::~ConversionQueue() {
    // The worker listens to stop_, not to the jthread's own stop source, so a join without this
    // request would wait for the rest of the list.
    stop_.request_stop();
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool ConversionQueue::start(std::vector<vc::JobItem> items, vc::JobSettings settings) {
    // begin() is tested last because it resets the run's state; a refused start leaves everything
    // as it was.
    if (running_ || items.empty() || !begin(std::move(settings))) {
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The first add() starts the loop, so the worker may take items while later ones are still
        // being appended. If it runs dry in between, loop_ended() starts it again.
        add({i, std::move(items[i]), std::nullopt});
    }
    return true;
}

bool ConversionQueue::begin(vc::JobSettings settings) {
    if (running_) {
        return false;
    }
    // The last run's thread has posted its last word already; it is only ending.
    if (worker_.joinable()) {
        worker_.join();
    }
    for (const vc::ItemId id : list_.ids()) {
        list_.remove(id);
    }
    settings_ = std::move(settings);
    encoding_.reset();
    downloading_.reset();
    past_encode_.clear();
    // A requested stop cannot be taken back, so each run needs a new source; the old one would end
    // the next loop at once after a cancel.
    stop_ = std::stop_source();
    running_ = true;
    more_coming_ = 0;
    run_order_.clear();
    run_items_.clear();
    summary_ = QueueSummary{};
    return true;
}

void ConversionQueue::add(vc::WorkItem item) {
    // Order and item are recorded before the list gets the item, because the worker may report it
    // at once and status_of() needs its place and name.
    run_order_.push_back(item.id);
    run_items_[item.id] = item.item;
    list_.append(std::move(item));
    if (running_ && !loop_active_ && !stop_.stop_requested()) {
        start_loop();
    }
}

// The item takes a place in the run order but never enters list_. Nothing here checks for the end
// of the run: when all items are skipped, set_more_coming(0) ends it.
void ConversionQueue::add_skipped(vc::ItemOutcome outcome) {
    run_order_.push_back(outcome.id);
    run_items_[outcome.id] = outcome.item;
    summary_.outcomes.push_back(std::move(outcome));
}

bool ConversionQueue::remove(vc::ItemId id) {
    if (!list_.remove(id)) {
        return false;
    }
    // The later items move up and the total shrinks with the removal: "File 3 of 5" becomes "File
    // 2 of 4" when an item before it goes.
    run_order_.erase(std::remove(run_order_.begin(), run_order_.end(), id), run_order_.end());
    run_items_.erase(id);
    return true;
}

void ConversionQueue::set_more_coming(std::size_t more) {
    more_coming_ = more;
    if (more == 0) {
        finish_if_done();
    }
}

void ConversionQueue::cancel() {
    stop_.request_stop();
    more_coming_ = 0;
    // With no loop running nothing else would end the run.
    if (running_ && !loop_active_) {
        // Posted rather than called, so that allFinished is not emitted from inside cancel().
        post([this] { finish_if_done(); });
    }
}

void ConversionQueue::post(std::function<void()> call) {
    calls_->post(std::move(call));
}

void ConversionQueue::start_loop() {
    if (worker_.joinable()) {
        worker_.join();
    }
    // Set before the thread exists and cleared in loop_ended(), so that add() cannot start a
    // second loop over the same list in between.
    loop_active_ = true;
    worker_ = std::jthread([this, stop = stop_.get_token()] { run_loop(stop); });
}

void ConversionQueue::loop_ended() {
    loop_active_ = false;
    if (!stop_.stop_requested() && !list_.empty()) {
        // Added after the loop had found the list empty.
        start_loop();
        return;
    }
    finish_if_done();
}

void ConversionQueue::finish_if_done() {
    if (!running_ || loop_active_) {
        return;
    }
    // A stopped run ends even with items left in the list; otherwise both the list and the
    // announced items must be used up.
    const bool stopped = stop_.stop_requested();
    if (!stopped && (more_coming_ > 0 || !list_.empty())) {
        return;
    }
    // The summary is moved out and running_ cleared before the signal, so that a receiver of
    // allFinished can begin the next run without changing the summary it is being given.
    QueueSummary summary = std::move(summary_);
    summary_ = QueueSummary{};
    summary.item_count = run_order_.size();
    // A stop that comes after the last item has ended normally does not make the run a cancelled
    // one: something must still be waiting or have been cut short.
    summary.cancelled =
        stopped && (!list_.empty() || std::any_of(summary.outcomes.begin(), summary.outcomes.end(),
                                                  [](const auto& o) { return o.cancelled; }));
    running_ = false;
    emit allFinished(summary);
}

bool ConversionQueue::earlier_may_encode(vc::ItemId id) const {
    // With the order 4, 5, 6 and only 4 past its encode, the answer for 6 is true because of 5,
    // and for 5 it is false.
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

void ConversionQueue::hand_bar_to_download() {
    if (downloading_ && !encoding_ && !earlier_may_encode(*downloading_)) {
        emit statusChanged(status_of(*downloading_, stage_text(vc::ItemStage::downloading)));
        emit progressChanged(-1.0, caption_of(*downloading_, QString()));
    }
}

QString ConversionQueue::status_of(vc::ItemId id, const QString& text) const {
    // Announced items count before they arrive: 2 in the order and 3 more coming make "of 5".
    const std::size_t count = run_order_.size() + more_coming_;
    const auto at = std::find(run_order_.begin(), run_order_.end(), id);
    if (count <= 1 || at == run_order_.end()) {
        return text;
    }
    // Name and text go in through one arg() call, so that a "%4" within a file name is not taken
    // for a place to fill.
    return QStringLiteral("File %1 of %2: %3 — %4")
        .arg(at - run_order_.begin() + 1)
        .arg(count)
        .arg(item_name(run_items_.at(id)), text);
}

QString ConversionQueue::caption_of(vc::ItemId id, const QString& caption) const {
    const std::size_t count = run_order_.size() + more_coming_;
    const auto at = std::find(run_order_.begin(), run_order_.end(), id);
    if (count <= 1 || at == run_order_.end()) {
        return caption;
    }
    return caption + QStringLiteral(" · %1 of %2").arg(at - run_order_.begin() + 1).arg(count);
}

void ConversionQueue::run_loop(std::stop_token stop) {
    // The loop's stages may call these from threads of their own: each only posts, or touches
    // what `guard` keeps.
    std::mutex guard;
    std::map<vc::ItemId, QString> last_download_caption;

    vc::JobEvents events;
    events.on_stage = [this](vc::ItemId id, vc::ItemStage stage) {
        post([this, id, stage] {
            const bool downloading = stage == vc::ItemStage::downloading;
            if (downloading) {
                downloading_ = id;
            } else {
                encoding_ = id;
                // The item's own download is over once it encodes, while a download read ahead for
                // another item keeps its slot.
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
        });
    };
    // This callback uses `guard` and the captions on this function's stack, so it must not be
    // called once run_loop() has returned.
    events.on_download_progress = [&, this](vc::ItemId id, const vc::DownloadProgress& progress) {
        // Without a size the bar keeps bouncing.
        if (!progress.fraction) {
            return;
        }
        vc::EncodeProgress update;
        update.fraction = *progress.fraction;
        update.seconds_left = progress.seconds_left;
        const QString caption = progress_caption(update);
        {
            // yt-dlp reports many times a second; the bar only hears of changes.
            const std::lock_guard lock(guard);
            if (last_download_caption[id] == caption) {
                return;
            }
            last_download_caption[id] = caption;
        }
        post([this, id, fraction = update.fraction, caption] {
            emit itemProgress(id, caption);
            if (!encoding_ && !earlier_may_encode(id)) {
                emit progressChanged(fraction, caption_of(id, caption));
            }
        });
    };
    events.on_encode_start = [this](vc::ItemId, std::optional<double> duration) {
        // Without a duration no share can be worked out, so the bar goes from the 0 set by
        // on_stage to bouncing.
        if (!duration) {
            post([this] { emit progressChanged(-1.0, QString()); });
        }
    };
    events.on_encode_progress = [this](vc::ItemId id, const vc::EncodeProgress& progress) {
        // Fraction and caption are captured by value, because `progress` may be gone when the
        // posted call runs.
        post([this, id, fraction = progress.fraction, caption = progress_caption(progress)] {
            emit itemProgress(id, caption);
            emit progressChanged(fraction, caption_of(id, caption));
        });
    };
    events.on_encode_end = [this](vc::ItemId id) {
        post([this, id] {
            emit itemChecking(id);
            // Both records must be up to date before the hand-over: hand_bar_to_download() does
            // nothing while encoding_ is set or an earlier item is not past its encode.
            if (encoding_ == id) {
                encoding_.reset();
            }
            past_encode_.insert(id);
            hand_bar_to_download();
        });
    };
    events.on_item_finished = [this](vc::ItemId id, const vc::ItemOutcome& outcome) {
        // A download that failed leaves the bar bouncing; the bar shows nothing done instead.
        const bool bar_bouncing_from_download = outcome.item.is_address && !outcome.encoder_started;
        post([this, id, outcome, bar_bouncing_from_download] {
            if (downloading_ == id) {
                downloading_.reset();
            }
            if (encoding_ == id) {  // failed before ffmpeg started
                encoding_.reset();
            }
            // insert() reports false for an item that on_encode_end has marked already, so this
            // hand-over serves the items that never reached that point.
            if (past_encode_.insert(id).second && id != downloading_) {
                hand_bar_to_download();
            }
            if (bar_bouncing_from_download && !encoding_) {
                emit progressChanged(0.0, QString());
            }
            summary_.outcomes.push_back(outcome);
            emit itemFinished(id, outcome);
        });
    };

    vc::run_work_list(list_, settings_, events, stop);
    // Queued behind the reports posted before it, so that their outcomes are in the summary when
    // loop_ended() decides whether the run is over.
    post([this] { loop_ended(); });
}
