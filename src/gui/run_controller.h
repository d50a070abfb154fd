#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "gui/engine_thread.h"
#include "pipeline/engine/conversion_recipe.h"
#include "pipeline/engine/engine.h"
#include "pipeline/engine/saved_run.h"
#include "pipeline/engine/work_list.h"

class EventThreadCalls;
class QueueModel;

// How a whole run ended, for the window to report.
struct QueueSummary {
    std::vector<vc::ItemOutcome> outcomes;  // the items that ran (or were skipped), in order
    std::size_t item_count = 0;             // the items asked for
    bool cancelled = false;

    std::size_t converted() const;
    std::size_t failed() const;
};

// The one owner of the window's run: whether it goes on or is stopping, which rows it takes and in
// what order (those whose probe has not answered wait in turn), the work list the engine takes
// them from, the user's choices for it, and the file that keeps its unfinished items for after a
// crash. Rows may join the run and be taken out of it while it goes on; it ends once every row it
// was given has been run and no more wait for their probe.
//
// The rows themselves are the QueueModel's: the run reads them there, and reports every change it
// makes to one through its signals, which the model follows. The loop runs on an EngineThread and
// never waits for the window; its reports reach this object on the event thread, so receivers of
// its signals may touch widgets directly. Destroying it stops the running tool and waits for the
// loop, which takes at most the tools' stop grace. Event thread only.
class RunController : public QObject {
    Q_OBJECT
  public:
    // Keeps the unfinished items of a run in `saved_run_path`.
    RunController(QueueModel* model, std::string saved_run_path, QObject* parent = nullptr);
    ~RunController() override;

    // A run of `items` alone, which replace every row; the loop reads each file itself, since
    // nothing probed them. False (and nothing happens) while a run goes on or when `items` is
    // empty.
    bool start(std::vector<vc::JobItem> items, vc::JobSettings settings,
               vc::RunChoices choices = {});

    // Starts a run over the rows that take() and join() hand it; false while one goes on. Its
    // choices are kept with its unfinished items from now on.
    bool begin(vc::JobSettings settings, vc::RunChoices choices = {});
    // The run just begun takes the rows `ids`, in order, each once its probe has answered; one
    // known to fail is counted, not tried again. May end the run at once.
    void take(const std::vector<vc::ItemId>& ids);
    // Whether rows chosen now join the run: it goes on, and Cancel has not been pressed.
    bool takes_more() const { return running_ && !stop_.stop_requested(); }
    // The row `id`, just added, goes on to the run after those it has already.
    void join(vc::ItemId id);
    // The add-time probe's answer about the row `id`: the row is described (or unreadable), and
    // the run takes it when its turn has come.
    void described(vc::ItemId id, const vc::SourceInfo& source);
    // The row `id` cannot be run: its file is gone.
    void mark_failed(vc::ItemId id, const std::string& reason);
    // Puts the rows `ids` back to waiting for another run and returns those whose file is to be
    // read again: a row finished before is, since its file may have changed; a stopped one is
    // not; an unreadable one is put back only when `read_unreadable`.
    std::vector<vc::ItemId> ready_again(const std::vector<vc::ItemId>& ids, bool read_unreadable);
    // Takes out the rows `ids` that may go: all of them outside a run; during one the finished
    // ones and those the run has not taken yet. True when any went.
    bool remove(const std::vector<vc::ItemId>& ids);
    // Ends the running tool, removes its partial file and leaves the items after it waiting; what
    // is chosen from now on waits for the next run.
    void cancel();
    // From begin() until just before allFinished is emitted.
    bool isRunning() const { return running_; }

    // The run a crash interrupted, when there is one.
    std::optional<vc::SavedRun> interrupted_run() const;
    // `run`'s items are back in the rows: they and its choices are kept on disk until a run ends
    // them, or the user takes them out.
    void keep_interrupted(const vc::SavedRun& run);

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
    // Done, failed or stopped; or known to fail, and skipped.
    void itemFinished(vc::ItemId id, const vc::ItemOutcome& outcome);
    // What the add-time probe learnt of the item.
    void itemDescribed(vc::ItemId id, const vc::SourceInfo& source);
    // Waiting again, forgetting its last attempt; `forget_source` when it is to be read again.
    void itemReady(vc::ItemId id, bool forget_source);
    void itemRemoved(vc::ItemId id);
    void allFinished(const QueueSummary& summary);

  private:
    // Has the model follow what this run reports of its rows.
    void show_rows_in_model();
    // Hands the work list the rows of pending_ whose probe has answered, in order.
    void feed_run();
    void add_to_list(vc::WorkItem item);
    // Takes a waiting item out of the work list; false when the loop has taken it already.
    bool take_out_of_list(vc::ItemId id);
    void start_loop();
    // The loop has returned.
    void loop_ended();
    void finish_if_done();
    // Writes the unfinished items to disk when they have changed; called whenever the rows do.
    void keep_unfinished_items();

    // The loop's reports, on the event thread.
    vc::JobEvents loop_events();
    void on_stage(vc::ItemId id, vc::ItemStage stage);
    void on_download_progress(vc::ItemId id, const vc::DownloadProgress& progress);
    void on_encode_progress(vc::ItemId id, const vc::EncodeProgress& progress);
    void on_encode_end(vc::ItemId id);
    void on_item_finished(vc::ItemId id, const vc::ItemOutcome& outcome);
    // Whether an item before `id` in the run may still encode: the bar is kept for it.
    bool earlier_may_encode(vc::ItemId id) const;
    // The download read ahead takes the bar once nothing before it may still encode.
    void hand_bar_to_download();
    // The status line and the bar's caption name the item by its place in the run.
    QString status_of(vc::ItemId id, const QString& text) const;
    QString caption_of(vc::ItemId id, const QString& caption) const;

    QueueModel* model_;
    EventThreadCalls* calls_;
    vc::WorkList list_;
    vc::JobSettings settings_;
    vc::RunChoices choices_;
    // Requested by Cancel: what is chosen from then on waits for the next run.
    std::stop_source stop_;
    bool running_ = false;
    // The rows the run goes on to, in order, whose probe has not answered yet.
    std::deque<vc::ItemId> pending_;
    // The items handed to the work list (or skipped), in order.
    std::vector<vc::ItemId> run_order_;
    std::map<vc::ItemId, vc::JobItem> run_items_;
    QueueSummary summary_;
    // The bar and the status line follow the item that encodes; a download read ahead meanwhile
    // shows in its own row only, and takes the bar once the encode has ended.
    std::optional<vc::ItemId> encoding_;
    std::optional<vc::ItemId> downloading_;
    // Items whose encode is over (or that never get one): the bar has no more use for them.
    std::set<vc::ItemId> past_encode_;
    // yt-dlp reports many times a second; the bar only hears of changes.
    std::map<vc::ItemId, QString> last_download_caption_;
    // Where the unfinished items of a run are kept, the choices kept with them, and what was last
    // written there.
    std::string saved_run_path_;
    vc::SavedRun run_choices_;
    std::optional<std::vector<vc::JobItem>> saved_items_;
    // Last, so that the loop is joined before anything it uses goes.
    EngineThread engine_;
};
