/*
 * Owns one vc::FolderWatch and turns its callbacks into signals on this object's thread. Each
 * callback merely posts a lambda through ContextCalls; the lambda tests the generation once it
 * runs, since a stop or a new start may have come in between. Outcomes go the other way, straight
 * from the window to the watch.
 */
#include "gui/folder_watch_runner.h"

#include <exception>
#include <stop_token>
#include <utility>

#include "gui/executor.h"
#include "pipeline/base/console.h"
#include "pipeline/jobs/folder_watch.h"

FolderWatchRunner::FolderWatchRunner(QObject* parent) : QObject(parent) {}

FolderWatchRunner::~FolderWatchRunner() {
    stop();
}

std::optional<QString> FolderWatchRunner::start(const QString& folder,
                                                const std::string& output_dir,
                                                const vc::OutputKind& kind) {
    if (active()) {
        return QStringLiteral("A folder is watched already.");
    }
    // Each callback keeps this number by value: when watch 1 is stopped and watch 2 started, a
    // report of 1 still queued compares 1 with 2 and is dropped.
    const std::uint64_t generation = ++generation_;
    // Taken here because of() belongs on the context's thread; the callbacks then only use the
    // handle.
    const ContextCalls calls = ContextCalls::of(this);
    vc::FolderWatchEvents events;
    events.on_folder_away = [this, calls, generation](const std::string& away) {
        calls.post([this, generation, away] {
            if (current(generation)) {
                emit folderAway(QString::fromStdString(away));
            }
        });
    };
    events.on_folder_back = [this, calls, generation](const std::string& back) {
        calls.post([this, generation, back] {
            if (current(generation)) {
                emit folderBack(QString::fromStdString(back));
            }
        });
    };
    events.on_ended = [this, calls, generation](const vc::Failure& why) {
        calls.post([this, generation, why] {
            if (current(generation)) {
                // Stopped before the signal, so that a slot finds active() false and can start
                // another watch.
                stop();
                emit ended(QString::fromStdString(why.reason));
            }
        });
    };
    try {
        watch_ = std::make_unique<vc::FolderWatch>(std::vector<std::string>{folder.toStdString()},
                                                   output_dir, kind, vc::FolderWatchOptions{},
                                                   std::move(events), vc::standard_console());
    } catch (const std::exception& e) {
        // The assignment never took place, so watch_ is still null and active() stays false.
        return QString::fromStdString(e.what());
    }
    folder_ = QString::fromStdString(watch_->folders().front());
    watch_->start(
        [this, calls, generation](std::vector<vc::JobItem> items) {
            calls.post([this, generation, items = std::move(items)] {
                if (current(generation)) {
                    emit itemsFound(items);
                }
            });
        },
        std::stop_source());
    return std::nullopt;
}

// With watch_ null, current() refuses the reports still queued, whatever their generation.
void FolderWatchRunner::stop() {
    // Its threads end within the second they look at the folder for.
    watch_.reset();
}

void FolderWatchRunner::finished(const vc::ItemOutcome& outcome) {
    // Items of the run can end after the watch was stopped.
    if (watch_) {
        watch_->finished(outcome);
    }
}
