/*
 * Sorts messages from several engine threads into one block per item. A thread names its item
 * through speaks_for, and route uses that note to pick the item for each later message. line_of
 * then prints the line at once for the front item, or holds it for one further back. When finished
 * removes an item, show_front prints the new front's header and held lines. The queue and both
 * flags change only under mutex_.
 */
#include "app/cli/item_lines.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vc::cli {
namespace {

// The item each engine thread speaks for, and whose ItemLines knows it.
thread_local const ItemLines* speaker_of = nullptr;
// Meaningful only while speaker_of is set; finished clears that pointer alone.
thread_local std::size_t speaker_id = 0;

}  // namespace

ItemLines::Item* ItemLines::find(std::size_t id) {
    const auto it = std::find_if(items_.begin(), items_.end(),
                                 [id](const Item& item) { return item.id == id; });
    return it == items_.end() ? nullptr : &*it;
}

void ItemLines::add(std::size_t id, std::string header) {
    if (find(id) == nullptr) {
        items_.push_back({id, std::move(header), {}});
        show_front();
    }
}

// Does nothing while the front item is already shown, so add and finished can call it after every
// change to the queue.
void ItemLines::show_front() {
    if (front_shown_ || items_.empty()) {
        return;
    }
    front_shown_ = true;
    Item& front = items_.front();
    out_.print_line(front.header);
    for (const std::string& line : front.held) {
        out_.print_line(line);
    }
    front.held.clear();
}

void ItemLines::speaks_for(std::size_t id, std::string header) {
    speaker_of = this;
    speaker_id = id;
    const std::lock_guard lock(mutex_);
    add(id, std::move(header));
}

// An id that is not in the queue has no header to go under, so its line is printed straight away.
void ItemLines::line_of(std::size_t id, std::string_view line) {
    const std::lock_guard lock(mutex_);
    Item* item = find(id);
    if (item == nullptr) {
        out_.print_line(line);
    } else if (item == &items_.front() && front_shown_) {
        // Another item's lines came between: this one's go on under its header again.
        if (std::exchange(front_interrupted_, false)) {
            out_.print_line(item->header);
        }
        out_.print_line(line);
    } else {
        item->held.emplace_back(line);
    }
}

bool ItemLines::is_shown(std::size_t id) {
    const std::lock_guard lock(mutex_);
    return front_shown_ && !items_.empty() && items_.front().id == id;
}

void ItemLines::finished(std::size_t id) {
    // This clears the note of the calling thread only. Another thread may still name the ended
    // item; route then fails to find it and falls back to the front item.
    if (speaker_of == this && speaker_id == id) {
        speaker_of = nullptr;
    }
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(items_.begin(), items_.end(),
                                 [id](const Item& item) { return item.id == id; });
    if (it == items_.end()) {
        return;
    }
    // Items end in order; one that ends out of it has its held lines said now.
    if (it != items_.begin() || !front_shown_) {
        out_.print_line(it->header);
        for (const std::string& line : it->held) {
            out_.print_line(line);
        }
        // With items 1, 2 and 3 queued and 1 shown, the end of 2 prints its block and sets this,
        // so the next line of 1 repeats header 1.
        front_interrupted_ = front_shown_;
    } else {
        front_shown_ = false;
        front_interrupted_ = false;
    }
    items_.erase(it);
    show_front();
}

void ItemLines::route(std::string_view message) {
    std::optional<std::size_t> id;
    if (speaker_of == this) {
        id = speaker_id;
    }
    {
        // The lock ends with this block because line_of takes mutex_ again, and a std::mutex
        // cannot be locked twice by one thread.
        const std::lock_guard lock(mutex_);
        if (!id || find(*id) == nullptr) {
            if (items_.empty()) {
                out_.print_line(message);
                return;
            }
            id = items_.front().id;
        }
    }
    line_of(*id, message);
}

}  // namespace vc::cli
