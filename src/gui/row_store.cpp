/*
 * Keeps the list's rows in a vector sorted by id and tells its listeners of changes to them.
 * Setters look the row up by id, do nothing when it is gone, and end in a notification that
 * carries the row's index, not its id. Adding, removing and clearing are told in pairs, before and
 * after the vector changes, while edits to a row are told once, afterwards. Answers that arrive
 * late, such as a probe or a log, can therefore be handed in without checking first that their row
 * still exists.
 */
#include "gui/row_store.h"

#include <algorithm>
#include <utility>

#include "pipeline/engine/engine.h"
#include "pipeline/sources/preview.h"

bool is_finished(RowState state) {
    return state == RowState::done || state == RowState::failed || state == RowState::unreadable ||
           state == RowState::cancelled || state == RowState::skipped;
}

void RowStore::listen(Listener* listener) const {
    listeners_.push_back(listener);
}

void RowStore::stop_listening(Listener* listener) const {
    std::erase(listeners_, listener);
}

const QueueRow* RowStore::row(vc::ItemId id) const {
    const std::optional<std::size_t> at = index_of(id);
    return at ? &rows_[*at] : nullptr;
}

// The pointer leads into rows_, so it holds only until a row is added or removed or the list is
// cleared; look the row up again after that.
QueueRow* RowStore::find(vc::ItemId id) {
    const std::optional<std::size_t> at = index_of(id);
    return at ? &rows_[*at] : nullptr;
}

std::optional<std::size_t> RowStore::index_of(vc::ItemId id) const {
    // Binary search, which needs rows_ sorted by id: add() appends growing ids and remove() keeps
    // the order. With ids 0, 2 and 5, a search for 3 stops at 5, whose id differs, so the answer
    // is nothing.
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                                     [](const QueueRow& row, vc::ItemId v) { return row.id < v; });
    if (it == rows_.end() || it->id != id) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - rows_.begin());
}

std::vector<vc::ItemId> RowStore::ids_in(std::initializer_list<RowState> states) const {
    std::vector<vc::ItemId> ids;
    for (const QueueRow& row : rows_) {
        if (std::find(states.begin(), states.end(), row.state) != states.end()) {
            ids.push_back(row.id);
        }
    }
    return ids;
}

vc::ItemId RowStore::add(vc::JobItem item, RowState state) {
    for (Listener* listener : listeners_) {
        listener->inserting(rows_.size());
    }
    QueueRow row;
    // clear() does not set the counter back, so an id is not handed out twice and a late answer
    // for a removed row cannot reach a newer one.
    row.id = next_id_++;
    row.item = std::move(item);
    row.state = state;
    rows_.push_back(std::move(row));
    for (Listener* listener : listeners_) {
        listener->inserted();
    }
    return rows_.back().id;
}

bool RowStore::remove(vc::ItemId id) {
    const std::optional<std::size_t> at = index_of(id);
    if (!at) {
        return false;
    }
    // The index is told while the row is still in place, so a listener can still read it here;
    // after the erase the same index belongs to the next row, if there is one.
    for (Listener* listener : listeners_) {
        listener->removing(*at);
    }
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(*at));
    for (Listener* listener : listeners_) {
        listener->removed();
    }
    return true;
}

void RowStore::clear() {
    for (Listener* listener : listeners_) {
        listener->clearing();
    }
    rows_.clear();
    for (Listener* listener : listeners_) {
        listener->cleared();
    }
}

void RowStore::changed(vc::ItemId id) const {
    if (const std::optional<std::size_t> at = index_of(id)) {
        for (Listener* listener : listeners_) {
            listener->changed(*at);
        }
    }
}

void RowStore::set_source_info(vc::ItemId id, const vc::SourceInfo& source_info) {
    QueueRow* row = find(id);
    if (row == nullptr) {
        return;
    }
    row->source_info = source_info;
    ++row->source_version;
    if (const auto reason = vc::unreadable_reason(source_info, row->item.source)) {
        row->reason = *reason;
        // Only a waiting row turns unreadable. One that has moved on, such as an address probed
        // after its download, keeps its state and just gets the reason.
        if (row->state == RowState::waiting) {
            row->state = RowState::unreadable;
        }
    }
    changed(id);
}

void RowStore::set_earlier_output(vc::ItemId id, const std::optional<EarlierOutput>& output) {
    if (QueueRow* row = find(id); row != nullptr && row->earlier_output != output) {
        row->earlier_output = output;
        if (!output) {
            row->skipped = false;  // nothing left to skip for
        }
        changed(id);
    }
}

void RowStore::set_skipped(vc::ItemId id, bool skipped) {
    if (QueueRow* row = find(id); row != nullptr && row->skipped != skipped) {
        row->skipped = skipped;
        changed(id);
    }
}

void RowStore::set_picture(vc::ItemId id, std::string png) {
    if (QueueRow* row = find(id)) {
        row->picture_png = std::move(png);
        changed(id);
    }
}

void RowStore::set_state(vc::ItemId id, RowState state) {
    if (QueueRow* row = find(id)) {
        row->state = state;
        // The text belongs to the stage that has ended; without this a row being checked would
        // still show the encoder's last percentage.
        row->progress.clear();
        changed(id);
    }
}

void RowStore::set_progress(vc::ItemId id, const std::string& progress) {
    const std::optional<std::size_t> at = index_of(id);
    if (!at || rows_[*at].progress == progress) {
        return;
    }
    rows_[*at].progress = progress;
    // Told as progressed(), not changed(), so that listeners can skip costly work: RunController
    // keeps its saved file up to date on changed() and ignores this one.
    for (Listener* listener : listeners_) {
        listener->progressed(*at);
    }
}

void RowStore::finish(vc::ItemId id, const vc::ItemOutcome& outcome) {
    QueueRow* row = find(id);
    if (row == nullptr) {
        return;
    }
    row->progress.clear();
    row->log.clear();
    row->seconds = outcome.seconds;
    // The order decides when several flags are set: a result wins over skipped, and skipped over
    // cancelled. The output path and the check's result are written only for a result, the reason
    // only for a result or a failure.
    if (outcome.result) {
        row->state = RowState::done;
        row->output_path = outcome.result->path;
        row->check_result = outcome.result->summary;
        row->reason.clear();
    } else if (outcome.skipped) {
        row->state = RowState::skipped;
    } else if (outcome.cancelled) {
        row->state = RowState::cancelled;
    } else {
        row->state = RowState::failed;
        const std::string& reason = outcome.result.reason();
        row->reason = reason.empty() ? outcome.failure_text : reason;
    }
    changed(id);
}

void RowStore::set_log(vc::ItemId id, std::string log) {
    QueueRow* row = find(id);
    // The log is read on another thread, so the row may have been reset or removed before it
    // arrives; the old text must not land on a new attempt.
    if (row == nullptr || row->state != RowState::failed) {
        return;
    }
    row->log = std::move(log);
    changed(id);
}

void RowStore::reset(vc::ItemId id, bool forget_source_info) {
    QueueRow* row = find(id);
    if (row == nullptr) {
        return;
    }
    row->state = RowState::waiting;
    row->progress.clear();
    row->reason.clear();
    row->log.clear();
    row->output_path.clear();
    row->check_result.clear();
    row->seconds = 0;
    // This block is for local files and the next for addresses, so the version grows once at most.
    // A cancelled local file reset without forgetting keeps its probe and version, and its picture
    // stays in either case.
    if (forget_source_info && !row->item.is_address) {
        row->source_info.reset();
        ++row->source_version;
    }
    if (row->item.is_address) {
        ++row->source_version;
        // The next attempt downloads the video again, perhaps another one.
        row->downloaded_path.clear();
        row->source_info.reset();
        row->picture_png.clear();
    }
    changed(id);
}

void RowStore::set_downloaded(vc::ItemId id, const std::string& path) {
    if (QueueRow* row = find(id); row != nullptr && row->item.is_address) {
        row->downloaded_path = path;
        row->progress.clear();
        ++row->source_version;
        changed(id);
    }
}
