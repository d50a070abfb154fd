/*
 * A queue between the threads that add items and the run that takes them. mutex_ guards the items
 * and the held-open flag, on_append_mutex_ the callback; append and close change the list under
 * the first, release it, and then call back under the second. The callback may therefore look into
 * the list, but calling append, close or set_on_append from within it would lock a mutex its
 * thread already holds.
 */
#include "pipeline/engine/work_list.h"

#include <algorithm>

namespace vc {

WorkList::WorkList(const std::vector<JobItem>& items) {
    for (std::size_t index = 0; index < items.size(); ++index) {
        waiting_.push_back({index, items[index], std::nullopt});
    }
}

// The item is in the list before the callback runs, so a run woken by it can find it.
void WorkList::append(WorkItem item) {
    {
        const std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(item));
    }
    const std::lock_guard lock(on_append_mutex_);
    if (on_append_) {
        on_append_();
    }
}

void WorkList::hold_open() {
    const std::lock_guard lock(mutex_);
    held_open_ = true;
}

void WorkList::close() {
    {
        const std::lock_guard lock(mutex_);
        held_open_ = false;
    }
    // Nothing was added, but a run waiting on an empty list has to wake to see that it may end.
    const std::lock_guard lock(on_append_mutex_);
    if (on_append_) {
        on_append_();
    }
}

bool WorkList::held_open() const {
    const std::lock_guard lock(mutex_);
    return held_open_;
}

void WorkList::set_on_append(std::function<void()> on_append) {
    const std::lock_guard lock(on_append_mutex_);
    on_append_ = std::move(on_append);
}

// Removing and taking hold the same lock, so a waiting item goes to just one of them.
bool WorkList::remove(ItemId id) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [id](const WorkItem& item) { return item.id == id; });
    if (it == waiting_.end()) {
        return false;
    }
    waiting_.erase(it);
    return true;
}

bool WorkList::set_source_info(ItemId id, SourceInfo source_info) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [id](const WorkItem& item) { return item.id == id; });
    if (it == waiting_.end()) {
        return false;
    }
    it->source_info = std::move(source_info);
    return true;
}

std::optional<WorkItem> WorkList::take() {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
        return std::nullopt;
    }
    WorkItem item = std::move(waiting_.front());
    waiting_.pop_front();
    return item;
}

// Returns a copy; by the time the caller uses it, another thread may have taken or removed the
// item.
std::optional<WorkItem> WorkList::peek() const {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
        return std::nullopt;
    }
    return waiting_.front();
}

std::size_t WorkList::size() const {
    const std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::vector<ItemId> WorkList::ids() const {
    const std::lock_guard lock(mutex_);
    std::vector<ItemId> ids;
    ids.reserve(waiting_.size());
    for (const auto& item : waiting_) {
        ids.push_back(item.id);
    }
    return ids;
}

}  // namespace vc
