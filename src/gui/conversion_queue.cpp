#include "gui/conversion_queue.h"

#include <QFileInfo>
#include <utility>

#include "gui/dispatch.h"
#include "pipeline/downloader.h"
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
QString progress_caption(const vc::ProgressUpdate& update) {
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
        count += !outcome.result && !outcome.cancelled ? 1 : 0;
    }
    return count;
}

ConversionQueue::ConversionQueue(QObject* parent)
    : QObject(parent), calls_(new EventThreadCalls(this)) {}

ConversionQueue::~ConversionQueue() {
    stop_.request_stop();
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool ConversionQueue::start(std::vector<vc::JobItem> items, vc::JobSettings settings) {
    if (running_ || items.empty()) {
        return false;
    }
    // The last run's thread has posted its last word already; it is only ending.
    if (worker_.joinable()) {
        worker_.join();
    }
    running_ = true;
    stop_ = std::stop_source();
    worker_ = std::jthread([this, items = std::move(items), settings = std::move(settings),
                            stop = stop_.get_token()]() mutable {
        run(std::move(items), std::move(settings), std::move(stop));
    });
    return true;
}

void ConversionQueue::cancel() {
    stop_.request_stop();
}

void ConversionQueue::post(std::function<void()> call) {
    calls_->post(std::move(call));
}

void ConversionQueue::run(std::vector<vc::JobItem> items, vc::JobSettings settings,
                          std::stop_token stop) {
    const std::size_t count = items.size();
    // With several items, every line says which one it is about.
    const auto status_of = [&items, count](std::size_t index, const QString& text) {
        if (count == 1) {
            return text;
        }
        return QStringLiteral("File %1 of %2: %3 — %4")
            .arg(index + 1)
            .arg(count)
            .arg(item_name(items[index]), text);
    };
    const auto caption_of = [count](std::size_t index, const QString& caption) {
        return count == 1 ? caption
                          : caption + QStringLiteral(" · %1 of %2").arg(index + 1).arg(count);
    };

    // Belongs to this thread: started when ffmpeg starts, stopped and joined when it ends.
    std::jthread monitor;
    const auto stop_monitor = [&monitor] {
        if (monitor.joinable()) {
            monitor.request_stop();
            monitor.join();
        }
    };

    vc::JobEvents events;
    events.on_stage = [&](std::size_t index, vc::ItemStage stage) {
        const QString status = status_of(index, stage_text(stage));
        const QString caption = caption_of(index, QString());
        const bool downloading = stage == vc::ItemStage::downloading;
        post([this, status, caption, downloading] {
            emit statusChanged(status);
            emit progressChanged(downloading ? -1.0 : 0.0, downloading ? caption : QString());
        });
    };
    QString last_download_caption;
    events.on_download_progress = [&](std::size_t index, const vc::DownloadProgress& progress) {
        // Without a size the bar keeps bouncing.
        if (!progress.fraction) {
            return;
        }
        vc::ProgressUpdate update;
        update.fraction = *progress.fraction;
        update.seconds_left = progress.seconds_left;
        const QString caption = caption_of(index, progress_caption(update));
        // yt-dlp reports many times a second; the bar only hears of changes.
        if (caption == last_download_caption) {
            return;
        }
        last_download_caption = caption;
        post([this, fraction = update.fraction, caption] {
            emit progressChanged(fraction, caption);
        });
    };
    events.on_encode_start = [&](std::size_t index, std::optional<double> duration) {
        if (!duration) {
            post([this] { emit progressChanged(-1.0, QString()); });
        }
        const auto earlier_run = vc::stamp_of(settings.progress_path);
        monitor = std::jthread([this, index, duration, earlier_run, &settings,
                                &caption_of](std::stop_token monitor_stop) {
            vc::follow_progress_file(
                settings.progress_path, duration, earlier_run,
                [&](const vc::ProgressUpdate& update) {
                    const QString caption = caption_of(index, progress_caption(update));
                    post([this, fraction = update.fraction, caption] {
                        emit progressChanged(fraction, caption);
                    });
                },
                monitor_stop);
        });
    };
    events.on_encode_end = [&](std::size_t) { stop_monitor(); };
    events.on_item_finished = [&](std::size_t index, const vc::ItemOutcome& outcome) {
        // A download that failed leaves the bar bouncing; the bar shows nothing done instead.
        const bool bar_bouncing_from_download = outcome.item.is_address && !outcome.encoder_started;
        post([this, index, outcome, bar_bouncing_from_download] {
            if (bar_bouncing_from_download) {
                emit progressChanged(0.0, QString());
            }
            emit itemFinished(static_cast<int>(index), outcome);
        });
    };

    QueueSummary summary;
    summary.item_count = count;
    summary.outcomes = vc::run_items(items, settings, events, stop);
    stop_monitor();
    summary.cancelled =
        stop.stop_requested() && (summary.outcomes.size() < count ||
                                  (!summary.outcomes.empty() && summary.outcomes.back().cancelled));
    post([this, summary = std::move(summary)] {
        running_ = false;
        emit allFinished(summary);
    });
}
