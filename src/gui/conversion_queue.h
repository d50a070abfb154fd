#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "pipeline/jobs.h"

class EventThreadCalls;

// How a whole run ended, for the window to report.
struct QueueSummary {
    std::vector<vc::ItemOutcome> outcomes;  // the items that ran, in order
    std::size_t item_count = 0;             // the items asked for
    bool cancelled = false;

    std::size_t converted() const;
    std::size_t failed() const;
};

// What the window and the status line call an item: a file by its name, an address as typed.
QString item_name(const vc::JobItem& item);

// Works through a list of items (files, or one web address) one after the other on a thread of
// its own, with a second thread following ffmpeg's progress while it encodes. It never waits for
// the window: what it has to say is posted to the event thread, where its signals are emitted, so
// receivers may touch widgets directly. Destroying it stops the running tool and waits for both
// threads, which takes at most the tools' stop grace.
class ConversionQueue : public QObject {
    Q_OBJECT
  public:
    explicit ConversionQueue(QObject* parent = nullptr);
    ~ConversionQueue() override;

    // Starts a run; false (and nothing happens) while one is running or when `items` is empty.
    bool start(std::vector<vc::JobItem> items, vc::JobSettings settings);
    // Ends the running tool, removes its partial file and skips the items after it.
    void cancel();
    // From start() until just before allFinished is emitted.
    bool isRunning() const { return running_; }

  signals:
    // "Converting video...", or with several items "File 2 of 5: clip.mp4 — Converting video...".
    void statusChanged(const QString& status);
    // The current item's progress from 0 to 1 with a caption such as "42 % — 1:23 left · 2 of 5";
    // a negative fraction means the end cannot be known (the bar should bounce).
    void progressChanged(double fraction, const QString& caption);
    void itemFinished(int index, const vc::ItemOutcome& outcome);
    void allFinished(const QueueSummary& summary);

  private:
    void run(std::vector<vc::JobItem> items, vc::JobSettings settings, std::stop_token stop);
    // Has `call` run on the event thread, without waiting for it.
    void post(std::function<void()> call);

    EventThreadCalls* calls_;
    std::stop_source stop_;
    std::atomic<bool> running_{false};
    // Last, so that it is stopped and joined before anything it uses goes.
    std::jthread worker_;
};
