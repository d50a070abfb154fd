// The job controller and the progress monitor of the window: Convert starts a job thread that
// downloads (for an address), converts and reports; the monitor thread follows ffmpeg's progress
// file meanwhile. Neither thread touches a control itself: every change goes through
// EventThreadCalls and the thread waits until it is made.
#include <QString>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "pipeline/config.h"
#include "pipeline/converter.h"
#include "pipeline/downloader.h"
#include "gui/window.h"
#include "pipeline/process.h"
#include "pipeline/progress.h"
#include "pipeline/text.h"
#include "pipeline/probe.h"
#include "pipeline/naming.h"

namespace {

using namespace std::chrono_literals;

const QString STARTING = QStringLiteral("Starting...");
const QString CANCELLED = QStringLiteral("Conversion cancelled.");

// Thrown inside a job to end it the way a cancelled job ends: no error box.
struct JobCancelled {};

std::string to_std(const QString& text) {
    return text.toStdString();
}
QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

// The tail of ffmpeg's log as the error box shows it: the last 10 lines, each ending in one line
// feed but for a last line that has none in the file; or why there is none.
std::string log_tail_for_box() {
    std::string log;
    try {
        log = vc::read_text_file(vc::config::FFMPEG_LOG_FILE_PATH);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            return "Could not find log file.";
        }
        return std::string("Could not read log file: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("Could not read log file: ") + e.what();
    }
    const auto lines = vc::last_lines(log, 10);
    const bool ends_with_line_end = !log.empty() && (log.back() == '\n' || log.back() == '\r');
    std::string tail = "Last 10 lines of log:\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        tail += lines[i];
        if (i + 1 < lines.size() || ends_with_line_end) {
            tail += '\n';
        }
    }
    return tail;
}

// "42 % — 1:23 left", or just "42 %" while ffmpeg has not reported its speed.
QString progress_text(double fraction, std::optional<double> left) {
    QString text = QString::number(static_cast<int>(fraction * 100)) + QStringLiteral(" %");
    if (left) {
        text += QStringLiteral(" — ") + to_q(vc::format_clock(*left)) + QStringLiteral(" left");
    }
    return text;
}

}  // namespace

void VideoConverterGUI::convert() {
    if (job_running_) {
        return;
    }
    QString input_path = filepath_label->text();
    const QString url = url_entry->text();
    const QString output_dir = output_dir_path_label->text();
    const QString quality = quality_var.get();

    if (!url.isEmpty()) {
        input_path.clear();
        filepath_label->setText(USING_URL);
    } else if (input_path == NO_FILE || input_path == USING_URL) {
        input_path.clear();
    }
    if (input_path.isEmpty() && url.isEmpty()) {
        dialogs().show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select a file or enter a URL."));
        return;
    }
    if (output_dir == NO_DIRECTORY) {
        dialogs().show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select an output directory."));
        return;
    }

    convert_button->setEnabled(false);
    cancel_button->setEnabled(true);
    status_var.set(STARTING);

    job_running_ = true;
    job_stop_ = std::stop_source();
    conversion_thread = std::jthread([this,
                                      job = Job{to_std(input_path), to_std(url), to_std(output_dir),
                                                to_std(quality), to_std(cookies_var.get())},
                                      job_stop = job_stop_](std::stop_token closing) {
        _run_conversion(job, job_stop, closing);
    });
}

void VideoConverterGUI::cancel_conversion() {
    status_var.set(QStringLiteral("Cancellation requested..."));
    job_stop_.request_stop();
    dialogs().show_info(
        this, QStringLiteral("Cancel"),
        QStringLiteral("Cancellation requested. The current operation will try to stop."));
    cancel_button->setEnabled(false);
    // Two jobs would share the log and progress files, so Convert waits for this one to end.
    convert_button->setEnabled(!job_running_);
}

bool VideoConverterGUI::on_event_thread(std::function<void()> change, std::stop_token closing) {
    return calls_->run(std::move(change), std::move(closing));
}

void VideoConverterGUI::_run_conversion(const Job& job, std::stop_source job_stop,
                                        std::stop_token closing) {
    // Closing the window stops the job's tools as Cancel does, and stops waiting for the window.
    const std::stop_callback stop_job_on_close(closing,
                                               [job_stop]() mutable { job_stop.request_stop(); });
    const std::stop_token stop = job_stop.get_token();
    const auto ui = [this, &closing](std::function<void()> change) {
        on_event_thread(std::move(change), closing);
    };

    bool cancelled = false;
    try {
        try {
            _convert_job(job, stop, closing);
        } catch (const JobCancelled&) {
            cancelled = true;
            ui([this] { status_var.set(CANCELLED); });
        } catch (const std::exception& e) {
            _report_failure(e.what(), closing);
        }
    } catch (const std::exception& e) {
        std::cerr << "Error while reporting a failure: " << e.what() << std::endl;
    }
    _stop_monitor();

    const bool closed_down = !on_event_thread(
        [this, cancelled] {
            convert_button->setEnabled(true);
            cancel_button->setEnabled(false);
            progress->stop();
            const QString status = status_var.get();
            progress->set(cancelled || status.contains(QStringLiteral("Error")) ? 0.0 : 1.0);
            progress->set_caption(QString());
            if (status == STARTING) {
                status_var.set(QStringLiteral("Ready"));
            }
            job_running_ = false;
        },
        closing);
    // Once the steps above have run, a new job may already be running: leave its flag alone.
    if (closed_down) {
        job_running_ = false;
    }
}

void VideoConverterGUI::_convert_job(const Job& job, const std::stop_token& stop,
                                     const std::stop_token& closing) {
    const auto ui = [this, &closing](std::function<void()> change) {
        on_event_thread(std::move(change), closing);
    };
    const auto stop_if_requested = [&stop] {
        if (stop.stop_requested()) {
            throw JobCancelled{};
        }
    };

    std::string input_path = job.input_path;
    if (!job.url.empty()) {
        ui([this] {
            status_var.set(QStringLiteral("Downloading video..."));
            progress->set_mode(ProgressBar::Mode::indeterminate);
            progress->start();
        });
        const auto downloaded = vc::download_video(job.url, job.output_dir, job.cookies, stop);
        ui([this] {
            progress->stop();
            progress->set_mode(ProgressBar::Mode::determinate);
        });
        stop_if_requested();
        if (!downloaded) {
            throw std::runtime_error("Download failed.");
        }
        input_path = *downloaded;
    }

    ui([this] { status_var.set(QStringLiteral("Converting video...")); });
    const auto duration = vc::get_video_duration(input_path, stop);
    stop_if_requested();
    const bool known_duration = duration && *duration != 0;
    ui([this, known_duration] {
        if (known_duration) {
            progress->set_mode(ProgressBar::Mode::determinate);
            progress->set(0);
        } else {
            progress->set_mode(ProgressBar::Mode::indeterminate);
            progress->start();
        }
    });

    // Whatever the progress file holds now is an earlier run's; the monitor waits for a new one.
    const auto earlier_run = vc::stamp_of(vc::PROGRESS_FILE_PATH);
    progress_thread = std::jthread([this, duration, earlier_run](std::stop_token monitor_stop) {
        _update_progress(duration, earlier_run, monitor_stop);
    });

    const bool converted = vc::convert_video(input_path, job.output_dir, job.quality, stop);
    // The monitor ends before the final value goes up, so no late reading can overwrite it.
    _stop_monitor();
    if (!converted) {
        // A finished file stands even when Cancel came a moment too late to stop ffmpeg.
        stop_if_requested();
        throw std::runtime_error("Conversion failed. Check logs for details.");
    }
    ui([this] {
        status_var.set(QStringLiteral("Conversion successful!"));
        progress->set(1);
        progress->set_caption(QString());
    });
    ui([this] {
        dialogs().show_info(this, QStringLiteral("Success"),
                            QStringLiteral("Conversion completed successfully!"));
    });
}

void VideoConverterGUI::_report_failure(const std::string& failure,
                                        const std::stop_token& closing) {
    on_event_thread([this, failure] { status_var.set(QStringLiteral("Error: ") + to_q(failure)); },
                    closing);
    const QString text = to_q("An error occurred: " + failure + "\n\n" + log_tail_for_box());
    on_event_thread([this, text] { dialogs().show_error(this, QStringLiteral("Error"), text); },
                    closing);
}

void VideoConverterGUI::_stop_monitor() {
    if (progress_thread.joinable()) {
        progress_thread.request_stop();
        progress_thread.join();
    }
}

void VideoConverterGUI::_update_progress(std::optional<double> duration,
                                         std::optional<vc::FileStamp> earlier_run,
                                         std::stop_token stop) {
    std::optional<double> shown;
    bool fresh = false;
    while (!stop.stop_requested()) {
        try {
            fresh = fresh || vc::stamp_of(vc::PROGRESS_FILE_PATH) != earlier_run;
            const auto report =
                fresh ? vc::read_progress_file(vc::PROGRESS_FILE_PATH) : std::nullopt;
            const auto fraction = report ? vc::progress_fraction(*report, duration) : std::nullopt;
            if (fraction && fraction != shown) {
                const QString text = progress_text(*fraction, vc::seconds_left(*report, *duration));
                on_event_thread(
                    [this, value = *fraction, text] {
                        progress->set(value);
                        progress->set_caption(text);
                    },
                    stop);
                shown = fraction;
            }
        } catch (const std::exception& e) {
            std::cerr << "Progress monitor stopped: " << e.what() << std::endl;
            return;
        }
        vc::sleep_unless_stopped(100ms, stop);
    }
}
