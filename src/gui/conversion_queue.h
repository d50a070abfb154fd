#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "pipeline/jobs.h"
#include "pipeline/work_list.h"

class EventThreadCalls;

// How a whole run ended, for the window to report.
struct QueueSummary {
    std::vector<vc::ItemOutcome> outcomes;  // the items that ran (or were skipped), in order
    std::size_t item_count = 0;             // the items asked for
    bool cancelled = false;

    std::size_t converted() const;
    std::size_t failed() const;
};

// What the window and the status line call an item: a file by its name, an address as typed.
QString item_name(const vc::JobItem& item);

// Runs the items of its work list one after the other on a thread of its own (the item loop adds
// threads of its own for the stages around the encode). Items may be added to the list and removed
// from it while a run goes on; the run ends when the list is empty and no more are announced. It
// never waits for the window: what its threads have to say is posted to the event thread, where
// its signals are emitted, so receivers may touch widgets directly. Destroying it stops the running
// tool and waits for both threads, which takes at most the tools' stop grace.
class ConversionQueue : public QObject {
    Q_OBJECT
  public:
    explicit ConversionQueue(QObject* parent = nullptr);
    ~ConversionQueue() override;

    // A run of `items` alone, with ids 0, 1, 2, …; false (and nothing happens) while one is running
    // or when `items` is empty.
    bool start(std::vector<vc::JobItem> items, vc::JobSettings settings);

    // Starts a run over whatever is added from now on (anything left in the list is dropped);
    // false while one is running. The run ends once the list is empty and set_more_coming(false)
    // has been called (or never true).
    bool begin(vc::JobSettings settings);
    // Appends `item` to the run's list. Event thread.
    void add(vc::WorkItem item);
    // Counts `outcome` in the run's summary without running it: an item known to fail already.
    void add_skipped(vc::ItemOutcome outcome);
    // Takes a waiting item out of the list; false when the run has taken it already.
    bool remove(vc::ItemId id);
    // How many more items the run is to wait for (counted in "File 2 of 5") while its list is
    // empty; at 0 an empty list ends it.
    void set_more_coming(std::size_t more);

    // Ends the running tool, removes its partial file and leaves the items after it waiting.
    void cancel();
    // From start() until just before allFinished is emitted.
    bool isRunning() const { return running_; }

  signals:
    // "Converting video...", or with several items "File 2 of 5: clip.mp4 — Converting video...".
    void statusChanged(const QString& status);
    // The current item's progress from 0 to 1 with a caption such as "42 % — 1:23 left · 2 of 5";
    // a negative fraction means the end cannot be known (the bar should bounce).
    void progressChanged(double fraction, const QString& caption);
    // One item's own stage and progress ("42 % — 1:23 left"; empty while unknown).
    void itemStage(vc::ItemId id, vc::ItemStage stage);
    void itemProgress(vc::ItemId id, const QString& progress);
    // ffmpeg has ended for the item; the finished file is being checked.
    void itemChecking(vc::ItemId id);
    void itemFinished(vc::ItemId id, const vc::ItemOutcome& outcome);
    void allFinished(const QueueSummary& summary);

  private:
    // Whether an item before `id` in the run may still encode: the bar is kept for it.
    bool earlier_may_encode(vc::ItemId id) const;
    // The download read ahead takes the bar once nothing before it may still encode.
    void hand_bar_to_download();
    // The item loop over list_, on worker_; says on the event thread when it has run dry.
    void run_loop(std::stop_token stop);
    void start_loop();
    // Event thread: the loop has returned.
    void loop_ended();
    void finish_if_done();
    // The status line and the bar's caption name the item by its place in the run.
    QString status_of(vc::ItemId id, const QString& text) const;
    QString caption_of(vc::ItemId id, const QString& caption) const;
    // Has `call` run on the event thread, without waiting for it.
    void post(std::function<void()> call);

    EventThreadCalls* calls_;
    vc::WorkList list_;
    // Read by the loop's threads; written only while no loop runs.
    vc::JobSettings settings_;
    std::stop_source stop_;
    // Event thread only from here on.
    std::atomic<bool> running_{false};
    bool loop_active_ = false;
    std::size_t more_coming_ = 0;
    std::vector<vc::ItemId> run_order_;
    std::map<vc::ItemId, vc::JobItem> run_items_;
    QueueSummary summary_;
    // The bar and the status line follow the item that encodes; a download read ahead meanwhile
    // shows in its own row only, and takes the bar once the encode has ended.
    std::optional<vc::ItemId> encoding_;
    std::optional<vc::ItemId> downloading_;
    // Items whose encode is over (or that never get one): the bar has no more use for them.
    std::set<vc::ItemId> past_encode_;
    // Last, so that it is stopped and joined before anything it uses goes.
    std::jthread worker_;
};
