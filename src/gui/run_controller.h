#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "gui/engine_thread.h"
#include "gui/executor.h"
#include "gui/row_store.h"
#include "gui/run_end.h"
#include "pipeline/engine/engine.h"
#include "pipeline/engine/work_list.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/jobs/run_progress.h"
#include "pipeline/jobs/saved_run.h"

class QTimer;

// The one owner of the window's run: whether it goes on or is stopping, which rows it takes and in
// what order (those whose probe has not answered wait in turn), the work list the item loop takes
// them from, the user's choices for it, and the file that keeps its unfinished items for after a
// crash. Its disk work (that file, the partial files of an earlier run, ffmpeg's log, the free
// space) is done on a serial Executor and comes back as values. Rows may join the run and be taken
// out of it while it goes on; it ends once every row it was given has been run and no more wait for
// their probe.
//
// It is the one writer of the window's rows: the window and the ItemList ask it for every change,
// and a QueueModel shows them; the file for after a crash follows their changes. The loop runs on
// an EngineThread and never waits for the window; its reports reach this object on the event
// thread, so receivers of its signals may touch widgets directly. Destroying it stops the running
// tool and waits for the loop, which takes at most the tools' stop grace. Event thread only.
class RunController : public QObject, private RowStore::Listener {
    Q_OBJECT
  public:
    // Keeps the unfinished items of a run in `saved_run_path`.
    explicit RunController(std::string saved_run_path, QObject* parent = nullptr);
    ~RunController() override;

    const RowStore& rows() const { return rows_; }
    // A row for `item`, waiting; while the run takes more it joins the run after the rows it has.
    vc::ItemId add(vc::JobItem item);
    // Takes every row out; false (and nothing happens) while a run goes on.
    bool clear();
    // A frame of the row `id`'s file, as a PNG.
    void set_picture(vc::ItemId id, std::string png);
    // What a look for the row `id`'s output found (see RowStore::set_earlier_output).
    void set_earlier_output(vc::ItemId id, const std::optional<EarlierOutput>& output) {
        rows_.set_earlier_output(id, output);
    }
    // The row `id`, converted before, is passed over by the runs from now on (or no longer);
    // false (and nothing happens) while a run goes on or when nothing stands in its way.
    bool set_skipped(vc::ItemId id, bool skipped);

    // A run of `items` alone, which replace every row; the loop reads each file itself, since
    // nothing probed them. False (and nothing happens) while a run goes on or when `items` is
    // empty.
    bool start(std::vector<vc::JobItem> items, vc::JobSettings settings,
               vc::RunChoices choices = {});

    // Starts a run over the rows that line_up() and join() hand it; false while one goes on. Its
    // choices are kept with its unfinished items from now on.
    bool begin(vc::JobSettings settings, vc::RunChoices choices = {});
    // The run just begun lines up the rows `ids`, in order, each to run once its probe has
    // answered; one known to fail is counted, not tried again. May end the run at once.
    void line_up(const std::vector<vc::ItemId>& ids);
    // Whether rows chosen now join the run: it goes on, and Cancel has not been pressed.
    bool takes_more() const { return running_ && !ending_ && !stop_.stop_requested(); }
    // The add-time probe's answer about the row `id`: the row is described (or unreadable), and
    // the run takes it when its turn has come.
    void described(vc::ItemId id, const vc::SourceInfo& source_info);
    // The row `id` cannot be run: its file is gone.
    void mark_failed(vc::ItemId id, const std::string& reason);
    // Puts the rows `ids` back to waiting for another run and returns those whose file is to be
    // read again: a row finished before is, since its file may have changed; a stopped or
    // skipped one is not; an unreadable one is put back only when `read_unreadable`.
    std::vector<vc::ItemId> ready_again(const std::vector<vc::ItemId>& ids, bool read_unreadable);
    // Takes out the rows `ids`. One that the run works on is stopped alone, as skip() does, and
    // goes once the run has reported it; the status line says so. True when any went or will go.
    bool remove(const std::vector<vc::ItemId>& ids);
    // Stops the row `id` that the run works on (downloading, converting or checking): its tools
    // end, what it made is removed, it is marked skipped, and the run goes on with the next row.
    // False, with the reason on the status line, when the run is not working on it.
    bool skip(vc::ItemId id);
    // Ends the running tool, removes its partial file and leaves the items after it waiting; what
    // is chosen from now on waits for the next run. A paused run is let go first.
    void cancel();
    // Holds the encoder still (its process stopped) and starts no new item until resume(); the
    // bar's caption says "Paused" and its time left waits. False when there is no run to pause,
    // it is being cancelled, or it is paused already.
    bool pause();
    // False when the run is not paused.
    bool resume();
    bool paused() const { return progress_.paused(); }
    // From begin() until just before allFinished is emitted.
    bool isRunning() const { return running_; }

    // The run a crash interrupted, when there is one.
    std::optional<vc::SavedRun> interrupted_run() const;
    // `run`'s items are back in the rows: they and its choices are kept on disk until a run ends
    // them, or the user takes them out.
    void keep_interrupted(const vc::SavedRun& run);
    // The interrupted run's items were replaced before they were back in the rows: it is
    // forgotten, unless a run of the new choice keeps its own items by now.
    void forget_interrupted();
    // Removes the partial files a killed run left in `dir`, on the disk thread.
    void sweep_partial_files(const std::string& dir);
    // Asks for the free space in `dir` on the disk thread, at most once a second (a later ask
    // within the second is answered at its end); the answer comes as freeSpaceKnown.
    void ask_free_space(const QString& dir);
    // Has `written` called on the disk thread after each change of the run's file on disk, with
    // what it now holds (nothing once removed). Changes come at most about once a second, the
    // last one always. For tests; set before the first change.
    void watch_saved_run(std::function<void(const std::optional<vc::SavedRun>&)> written);
    // Runs each loop with `runner` in place of the engine, on the loop's thread. For tests that
    // play the engine; set before begin().
    void run_with(EngineThread::Runner runner) { engine_.run_with(std::move(runner)); }

  signals:
    // "Converting video...", or with several items "File 2 of 5: clip.mp4 — Converting video...",
    // and with several converting at once "Converting 2 files: a.mov, b.mov".
    void statusChanged(const QString& status);
    // The bar from 0 to 1 with a caption: the one item's progress ("42 % — 1:23 left"), or the
    // whole run's ("35 % — 4:10 left · 3 of 12 done"); a negative fraction means the end cannot
    // be known (the bar should bounce). Only changes are told.
    void progressChanged(double fraction, const QString& caption);
    // One item's own stage (its row says so too).
    void itemStage(vc::ItemId id, vc::ItemStage stage);
    // The row `id`'s address has been downloaded into `path`, which is now to be described.
    void itemDownloaded(vc::ItemId id, const QString& path);
    // ffmpeg has ended for the item; the finished file is being checked.
    void itemChecking(vc::ItemId id);
    // Done, failed or stopped; or known to fail, and skipped.
    void itemFinished(vc::ItemId id, const vc::ItemOutcome& outcome);
    void allFinished(const RunOutcome& outcome);
    // The run was paused or resumed (a cancel or its end resume it too).
    void pausedChanged(bool paused);
    // The free bytes in `dir` for an unprivileged writer; -1 when they cannot be asked.
    void freeSpaceKnown(const QString& dir, qint64 bytes);

  private:
    // The file for after a crash follows the rows: their states and the list, not their progress.
    void inserting(std::size_t) override {}
    void inserted() override { keep_unfinished_items(); }
    void removing(std::size_t) override {}
    void removed() override { keep_unfinished_items(); }
    void clearing() override {}
    void cleared() override { keep_unfinished_items(); }
    void changed(std::size_t) override { keep_unfinished_items(); }
    void progressed(std::size_t) override {}

    // The row `id`, just added, goes on to the run after those it has already.
    void join(vc::ItemId id);
    // The run goes on to the row `id`: the bar counts it from now on.
    void count_in_run(vc::ItemId id);
    void finish_row(vc::ItemId id, const vc::ItemOutcome& outcome);
    // Hands the work list the rows of pending_ whose probe has answered, in order.
    void feed_run();
    void add_to_list(vc::WorkItem item);
    // Takes a waiting item out of the work list; false when the loop has taken it already.
    bool remove_from_work_list(vc::ItemId id);
    // The run forgets the row `id` that a skip has ended, as the row goes.
    void forget_in_run(vc::ItemId id);
    // Asks the loop to stop the row `id` alone, to skip it or (`removing`) take it out; the
    // status line says what happens.
    bool stop_alone(vc::ItemId id, bool removing);
    // Opens the pause; the loop goes on unless stopped.
    void let_go();
    // The status line and the bar say what progress_ makes of the run now.
    void show_progress();
    // The bar shows `bar`, or "Paused" while the run is; only a change is shown, unless `again`.
    void show_bar(const vc::RunProgress::Bar& bar, bool again = false);
    void start_loop();
    // The loop has returned.
    void loop_ended();
    void finish_if_done();
    void end_run(const RunOutcome& outcome);
    // Keeps the unfinished items on disk when they have changed; called whenever the rows do.
    void keep_unfinished_items();
    // Hands the disk thread the run's file as saved_items_ says, now.
    void write_saved_run();
    void forget_saved_run();

    // The loop's reports, on the event thread.
    vc::JobEvents loop_events();
    void on_stage(vc::ItemId id, vc::ItemStage stage);
    void on_download_progress(vc::ItemId id, const vc::DownloadProgress& progress);
    void on_encode_progress(vc::ItemId id, const vc::EncodeProgress& progress);
    void on_encode_end(vc::ItemId id);
    void on_item_finished(vc::ItemId id, const vc::ItemOutcome& outcome);
    // Reads the tail of the failed item `id`'s own log at `path` on the disk thread, for its row.
    void read_item_log(vc::ItemId id, const std::string& path);
    // How long the item's media lasts; nothing while unknown.
    std::optional<double> media_seconds(vc::ItemId id) const;

    RowStore rows_;
    vc::WorkList work_list_;
    vc::JobSettings settings_;
    vc::RunChoices choices_;
    // Requested by Cancel: what is chosen from then on waits for the next run.
    std::stop_source stop_;
    // Stops one item alone, and pauses the loop; the loop that uses it is joined first.
    vc::RunControl control_;
    // Rows the user took out that the run was working on: they go once it has reported them.
    std::set<vc::ItemId> remove_when_reported_;
    // The bar and the status line over the run's items, and what the bar shows now.
    vc::RunProgress progress_;
    std::optional<vc::RunProgress::Bar> shown_bar_;
    bool running_ = false;
    // The run is over and its last words are being made ready (the log's tail).
    bool ending_ = false;
    // The rows the run goes on to, in order, whose probe has not answered yet.
    std::deque<vc::ItemId> pending_;
    // The items handed to the work list (or skipped), in order.
    std::vector<vc::ItemId> run_order_;
    std::map<vc::ItemId, vc::JobItem> run_items_;
    RunOutcome outcome_;
    // Where the unfinished items of a run are kept, the choices kept with them, and what was last
    // written there.
    std::string saved_run_path_;
    vc::SavedRun run_choices_;
    std::optional<std::vector<vc::JobItem>> saved_items_;
    // A change of the file waits for the second since the last write to pass.
    QTimer* save_timer_;
    bool save_due_ = false;
    std::function<void(const std::optional<vc::SavedRun>&)> saved_run_written_;
    // The free space: the directory last asked about, and whether an ask waits for the second.
    QString free_space_dir_;
    QTimer* free_space_timer_;
    bool free_space_due_ = false;
    // The disk work, one job at a time in the order asked for. Before engine_: the loop is joined
    // first, then the disk jobs left are done.
    Executor disk_{1, Executor::AtEnd::finish};
    // Last, so that the loop is joined before anything it uses goes.
    EngineThread engine_;
};
