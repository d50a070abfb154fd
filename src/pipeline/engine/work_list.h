#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/engine/job_item.h"
#include "pipeline/media/probe.h"

// The items a run has still to take. The window (or the command line) appends to it and removes
// from it at any time; the engine takes from its front. Adding during a run is therefore the
// same path as adding before it.
namespace vc {

struct WorkItem {
    ItemId id = 0;
    JobItem item;
    // What probe_source learnt of a local file before the run (the window probes each file when it
    // is added); the run then does not probe it again.
    std::optional<SourceInfo> source_info;
};

// Safe to use from any thread.
class WorkList {
  public:
    WorkList() = default;
    explicit WorkList(const std::vector<JobItem>& items);  // ids 0, 1, 2, … in order
    WorkList(const WorkList&) = delete;
    WorkList& operator=(const WorkList&) = delete;

    void append(WorkItem item);
    // Removes a waiting item; false when the engine has taken it already, or it was never there.
    bool remove(ItemId id);
    // Gives a waiting item the probe's answer; false when it is no longer waiting.
    bool set_source_info(ItemId id, SourceInfo source_info);
    // The first waiting item, now no longer waiting; nothing when none waits.
    std::optional<WorkItem> take();
    // The first waiting item, left where it is.
    std::optional<WorkItem> peek() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // The waiting items' ids, in order.
    std::vector<ItemId> ids() const;

    // A list held open is one that more items are still coming to (a watched folder): a run waits
    // for them when it is empty instead of ending, until close() or a stop.
    void hold_open();
    void close();
    bool held_open() const;

    // Has `on_append` called after every append (and close) from now on, on the appending thread
    // and outside the list's lock, so that a run waiting for more items wakes at once; an empty
    // function ends it. Returns only once a call under way has ended, so that whoever it calls may
    // then go.
    void set_on_append(std::function<void()> on_append);

  private:
    mutable std::mutex mutex_;
    std::deque<WorkItem> waiting_;
    bool held_open_ = false;
    std::mutex on_append_mutex_;
    std::function<void()> on_append_;
};

}  // namespace vc
