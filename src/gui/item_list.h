#pragma once

#include <QObject>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/executor.h"
#include "pipeline/engine/work_list.h"
#include "pipeline/output_kind.h"

struct CardContents;
class RunController;

// How items come into the window's list: it asks for their rows, reads chosen files and folders,
// probes each local file as it comes in and makes its picture, all on threads of its own so that
// neither a tool nor a slow disk holds up the event thread. What a probe learns goes to the
// RunController, which decides what the run makes of it and keeps the rows. Event thread only.
class ItemList : public QObject {
    Q_OBJECT
  public:
    ItemList(RunController* run, QObject* parent);
    // Stops the probes and picture grabs still running.
    ~ItemList() override;

    // Local files chosen, each with the subfolder its output goes into: they join the list after
    // its rows (and, while a run takes more, the run once described). A file whose source is in
    // the list already, or earlier among `items`, is left out; returns how many were.
    std::size_t add_files(const std::vector<vc::JobItem>& items);
    // Takes every row out while no run goes on; the reads asked for before are dropped.
    void clear();
    // What reading the entries a user chose gave.
    struct EntriesRead {
        // A file chosen itself goes into the output directory; a clip found in a folder keeps
        // its subfolder relative to that folder.
        std::vector<vc::JobItem> items;
        std::size_t already_converted = 0;
        // The files left out because the list had them already.
        std::size_t already_listed = 0;
        // One sentence per subfolder that could not be read, per entry that is not a file (a
        // FIFO, a socket, a device), and per folder whose files could not be read at all (empty,
        // not readable, not files: unreadable_summary).
        std::vector<std::string> problems;
    };
    // Reads `entries` (files and folders, in order) off the event thread: a folder stands for
    // the video files in it and in all its subfolders, less the outputs of earlier runs; with
    // `join_recordings`, the files a camera split one recording into become one item; an entry that
    // is neither a file nor a folder is left out with a problem said. What was found joins the list
    // as add_files does, in the order the reads were asked for, and then `done` gets it on the
    // event thread; neither happens when the list has been replaced or cleared meanwhile.
    void read_entries(const QStringList& entries, bool join_recordings,
                      std::function<void(const EntriesRead&)> done);
    // Reads the filesystem mounted at `mount_point` on the pool: when its top holds a camera's
    // layout (DCIM/, PRIVATE/M4ROOT/, PRIVATE/AVCHD/, AVCHD/), `found` gets its clips (less the
    // earlier outputs written onto it) on the event thread; no clips for any other filesystem.
    // Nothing when a stop ends the read.
    void read_card(const QString& mount_point, std::function<void(const CardContents&)> found);
    // Web addresses typed in: they replace every row, as clear() does.
    void set_addresses(const QStringList& addresses);

    // Looks on the pool for an output standing where each of `rows` (local files) would be
    // converted to in `output_dir` with `kind`, and tells the run controller what it found. A
    // look for another directory or kind than the last one asked for is dropped.
    void look_for_outputs(const std::vector<std::pair<vc::ItemId, vc::JobItem>>& rows,
                          const std::string& output_dir, const vc::OutputKind& kind);
    // Reads the local files of the rows `ids` again.
    void read_again(const std::vector<vc::ItemId>& ids);
    // The items of an interrupted run back in the list, in order, as waiting, or failed when
    // their file is gone; the files are looked for off the event thread. Then `done` gets how
    // many wait, or nothing when a choice has changed the list first.
    void restore(const std::vector<vc::JobItem>& items,
                 std::function<void(std::optional<std::size_t> waiting)> done);

  private:
    // Runs `work` on the pool; the call it returns then runs on the event thread, unless the list
    // is gone by then.
    void run_on_pool(std::function<std::function<void()>(std::stop_token stop)> work);
    // Runs `work` on the reading thread, after the reads asked for before it; the call it returns
    // then runs on the event thread, unless the list has been replaced meanwhile, or with
    // `after_no_adds` anything added to it (then `dropped` runs instead, when given), or the list
    // is gone.
    void read_in_turn(std::function<std::function<void()>(std::stop_token stop)> work,
                      bool after_no_adds = false, std::function<void()> dropped = {});
    // Takes every row out and drops the probes and reads asked for before.
    void replace_all();
    // Appends `items` but those already listed (and, while a run takes more, has them join it);
    // probes them. Returns how many were left out.
    std::size_t add(const std::vector<vc::JobItem>& items);
    // Probes the item's file, or the recording its parts make, and grabs its picture on the pool;
    // the answers reach the run controller.
    void probe(vc::ItemId id, const vc::JobItem& item);
    // Grabs the picture `at` seconds into `path` for the row `id` on the pool. Pictures queue
    // behind the probes of the files chosen with this one, so that every row says what it is
    // before the first picture is made. A tenth of the way in is past the black of a fade-in and
    // the slate of a camera; a recording's picture comes from its first file.
    void grab_picture(vc::ItemId id, const std::string& path, double at);

    RunController* run_;
    // Count the times the list was replaced (or cleared) and the choices added to it outside a
    // run, so that a read asked for before one of them is not handed over after it.
    std::uint64_t replaced_ = 0;
    std::uint64_t added_ = 0;
    // The directory and kind that the latest look for outputs was for.
    std::string outputs_dir_;
    const vc::OutputKind* outputs_kind_ = nullptr;
    // The probes, the pictures and the looks for outputs.
    Executor pool_;
    // One thread, so that reads end in the order they were asked for; apart from the probes, so
    // that a new choice dropping the queued probes leaves the reads.
    Executor reader_;
};
