#pragma once

#include <QObject>
#include <QStringList>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/jobs.h"
#include "pipeline/saved_run.h"

class ConversionQueue;
class EventThreadCalls;
class QueueModel;
class TaskPool;
namespace vc {
struct SourceInfo;
}

// What the window's list does with its items beyond showing them: it probes each local file as it
// comes in (and makes its picture), hands a run the items it is to take in order once each is
// described, and keeps the unfinished items of a run on disk so that a crash loses nobody's queue.
// The rows live in the QueueModel, the run in the ConversionQueue. Event thread only.
class ItemList : public QObject {
    Q_OBJECT
  public:
    // Keeps the unfinished items in `saved_run_path`.
    ItemList(QueueModel* model, ConversionQueue* queue, std::string saved_run_path,
             QObject* parent);
    // Stops the probes and picture grabs still running.
    ~ItemList() override;

    // Local files chosen, each with the subfolder its output goes into. While a run takes more
    // they go on to it, in order, once described; otherwise they replace every row.
    void add_files(const std::vector<vc::JobItem>& items);
    // What reading the entries a user chose gave.
    struct EntriesRead {
        // A file chosen itself goes into the output directory; a clip found in a folder keeps
        // its subfolder relative to that folder.
        std::vector<vc::JobItem> items;
        std::size_t already_converted = 0;
        // One sentence per subfolder that could not be read.
        std::vector<std::string> problems;
    };
    // Reads `entries` (files and folders, in order) on the pool: a folder stands for the video
    // files in it and in all its subfolders, less the outputs of earlier runs. `done` gets what
    // was found on the event thread, unless a new choice has dropped the read meanwhile.
    void read_entries(const QStringList& entries, std::function<void(const EntriesRead&)> done);
    // Runs `work` on the pool; the call it returns then runs on the event thread, unless the list
    // is gone by then.
    void run_on_pool(std::function<std::function<void()>(std::stop_token stop)> work);
    // Web addresses typed in: they replace every row.
    void set_addresses(const QStringList& addresses);

    // Puts the rows `ids` back to waiting for another run. A row finished before is read again,
    // since its file may have changed; a stopped one is not; an unreadable one is read again
    // only when `read_unreadable`.
    void ready_again(const std::vector<vc::ItemId>& ids, bool read_unreadable);
    // Hands the run the queue has just begun the rows `ids`, in order, each once it is described.
    // `choices` are the run's output directory, quality and cookies, kept with its items.
    void begin_run(const std::vector<vc::ItemId>& ids, vc::SavedRun choices);
    // Cancel was pressed: nothing more goes on to the run, and what is chosen now waits for the
    // next one.
    void stop_feeding();
    // The run has ended, by itself or by Cancel: nothing of it is left to come back after a crash.
    void run_ended();
    // Takes out the rows `ids` that may go: all of them outside a run; during one the finished
    // ones and those the run has not taken yet. True when any went.
    bool remove(const std::vector<vc::ItemId>& ids);

    // The run a crash interrupted, when there is one.
    std::optional<vc::SavedRun> interrupted_run() const;
    // Its items back in the list as waiting, or failed when their file is gone; returns how many
    // wait. Its choices are kept with the items until a run ends them.
    std::size_t restore(const vc::SavedRun& run);
    // Writes the unfinished items to disk when they have changed; called whenever the rows do.
    void keep_unfinished_items();

  private:
    // Probes a local file (and grabs its picture) on the pool; the answers reach the model.
    void probe(vc::ItemId id, const std::string& path);
    void probed(vc::ItemId id, const vc::SourceInfo& source);
    // Hands the run the items of pending_ whose probe has answered, in order.
    void feed_run();

    QueueModel* model_;
    ConversionQueue* queue_;
    EventThreadCalls* calls_;
    // The rows a run goes on to, in order, whose probe has not answered yet.
    std::deque<vc::ItemId> pending_;
    // Cancel was pressed: what is chosen now waits for the next run.
    bool stopping_ = false;
    // Where the unfinished items of a run are kept, and what was last written there.
    std::string saved_run_path_;
    vc::SavedRun run_choices_;
    std::optional<std::vector<vc::JobItem>> saved_items_;
    // Destroyed before calls_ (a child), so that no task posts to it once it is gone.
    std::unique_ptr<TaskPool> pool_;
};
