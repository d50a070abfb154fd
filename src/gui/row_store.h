#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/engine/job_item.h"
#include "pipeline/media/probe.h"

namespace vc {
struct ItemOutcome;
}  // namespace vc

// Where one item of the list stands.
enum class RowState {
    waiting,
    unreadable,  // the add-time probe could not read it; a run skips it
    downloading,
    converting,
    checking,
    done,
    failed,
    cancelled,
    skipped,  // stopped alone while the run went on
};

// Done, failed, stopped, skipped or known to fail: nothing of it runs or waits to run.
bool is_finished(RowState state);

// An output that stands already where a row's file would be converted to: the run would write
// beside it, under the next free name.
struct EarlierOutput {
    std::string path;
    std::chrono::sys_seconds written;  // when it got its name
    std::string next_path;             // where the run would write instead
    bool operator==(const EarlierOutput&) const = default;
};

// One item of the window's list: what it is, where it stands, what its probe found and how its
// last attempt ended.
struct QueueRow {
    vc::ItemId id = 0;
    vc::JobItem item;
    RowState state = RowState::waiting;
    // What the add-time probe found in a local file; nothing until it has answered.
    std::optional<vc::SourceInfo> source_info;
    // A frame of it as a PNG; empty until one has been grabbed.
    std::string picture_png;
    std::string progress;  // "42 % — 1:23 left" while it downloads or converts
    std::string reason;    // why it failed, in full
    // A failure's own encoder log: its last lines and where it is; empty when the encoder never
    // ran for it.
    std::string log;
    std::string output_path;
    // Where an address's video was downloaded to; empty until its download is done.
    std::string downloaded_path;
    std::string check_result;  // what the check read back from the output
    // Of a local file: the output that its run would find in its way, as last looked for.
    std::optional<EarlierOutput> earlier_output;
    // The user chose to leave it as converted before: a run passes it over.
    bool skipped = false;
    double seconds = 0;
    // Grows with every change of what the row's file is (its probe's answer, its download): what
    // is shown of the file and planned for it is made again only then.
    unsigned source_version = 0;
};

// The rows of a window's run, in order: the one record of what is waiting, running and finished.
// Its one writer is the RunController; a view follows it as a Listener. Ids only ever grow, so the
// rows are sorted by them. Not thread-safe: the event thread's.
class RowStore {
  public:
    // Told of every change, before and after, as a list view's model wants it.
    class Listener {
      public:
        virtual ~Listener() = default;
        virtual void inserting(std::size_t at) = 0;
        virtual void inserted() = 0;
        virtual void removing(std::size_t at) = 0;
        virtual void removed() = 0;
        virtual void clearing() = 0;
        virtual void cleared() = 0;
        virtual void changed(std::size_t at) = 0;
        // Only the row's progress text has changed; this comes many times a second while it runs.
        virtual void progressed(std::size_t at) = 0;
    };

    RowStore() = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    // Watching changes nothing in the rows. `listener` outlives the store or stops listening.
    void listen(Listener* listener) const;
    void stop_listening(Listener* listener) const;

    const std::vector<QueueRow>& rows() const { return rows_; }
    const QueueRow* row(vc::ItemId id) const;
    // Where the row `id` is; nothing when there is none.
    std::optional<std::size_t> index_of(vc::ItemId id) const;
    // The ids of the rows in any of `states`, in order.
    std::vector<vc::ItemId> ids_in(std::initializer_list<RowState> states) const;

    // Appends a row and returns its id.
    vc::ItemId add(vc::JobItem item, RowState state = RowState::waiting);
    bool remove(vc::ItemId id);
    void clear();
    // The add-time probe's answer: the row is described, or unreadable (when it waits) with the
    // reason.
    void set_source_info(vc::ItemId id, const vc::SourceInfo& source_info);
    void set_picture(vc::ItemId id, std::string png);
    // What a look for the row's output found; nothing when its way is clear.
    void set_earlier_output(vc::ItemId id, const std::optional<EarlierOutput>& output);
    // Whether a run passes the row over.
    void set_skipped(vc::ItemId id, bool skipped);
    void set_state(vc::ItemId id, RowState state);
    // Tells the listeners only when the text is new.
    void set_progress(vc::ItemId id, const std::string& progress);
    // An address's download is done, into `path`: the row is named after that file until it is
    // reset; the file's probe comes as set_source_info.
    void set_downloaded(vc::ItemId id, const std::string& path);
    // How the run ended it: done, failed, cancelled or skipped.
    void finish(vc::ItemId id, const vc::ItemOutcome& outcome);
    // What the failed row `id` says of its log; nothing when the row no longer stands failed.
    void set_log(vc::ItemId id, std::string log);
    // Back to waiting, forgetting the last attempt (an address's download too);
    // `forget_source_info` when it is to be probed again.
    void reset(vc::ItemId id, bool forget_source_info);

  private:
    QueueRow* find(vc::ItemId id);
    void changed(vc::ItemId id) const;

    std::vector<QueueRow> rows_;
    vc::ItemId next_id_ = 0;
    mutable std::vector<Listener*> listeners_;
};
