/*
 * Turns the callbacks of a JobEvents into text lines in one vector, so that a test can ask
 * whether, how often and in what order things were reported. The callbacks made by events() write
 * through add(), and the queries search copies taken by lines(), so the two sides share only what
 * the mutex guards. Those callbacks point back at the log, which must outlive whatever still calls
 * them.
 */
#pragma once

// The reports of the engine, one line each ("taken 1", "encode 0", "finished 2 ok"), in the
// order they came from whichever of its threads.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/engine/engine.h"

namespace vc::test {

class EventLog {
  public:
    void add(const std::string& line) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    // Copies under the lock, so the caller can walk the result while other threads go on adding.
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    // Where `line` first came; lines().size() when it never did.
    std::size_t at(const std::string& line) const {
        // Search and subtraction need the same copy: iterators from two calls of lines() would
        // belong to different vectors.
        const auto all = lines();
        return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) - all.begin());
    }
    bool has(const std::string& line) const { return at(line) < lines().size(); }
    std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    // Every report the loop makes, written down; `also` runs after each one.
    JobEvents events(std::function<void(const std::string&)> also = {}) {
        JobEvents events;
        // Each callback keeps its own copy of this lambda, and with it of `also`. add() has
        // released the mutex before `also` runs, so `also` may query the log without deadlock.
        const auto note = [this, also](const std::string& line) {
            add(line);
            if (also) {
                also(line);
            }
        };
        events.on_taken = [note](ItemId id) { note("taken " + std::to_string(id)); };
        events.on_stage = [note](ItemId id, ItemStage stage) {
            note((stage == ItemStage::downloading ? "download " : "convert ") + std::to_string(id));
        };
        events.on_download_progress = [note](ItemId id, const DownloadProgress&) {
            note("progress " + std::to_string(id));
        };
        events.on_encode_start = [note](ItemId id, std::optional<double>) {
            note("encode " + std::to_string(id));
        };
        // The cast cuts off decimals: a fraction of 0.999 is noted as 99 %.
        events.on_encode_progress = [note](ItemId id, const EncodeProgress& progress) {
            note("encoding " + std::to_string(id) + " " +
                 std::to_string(static_cast<int>(progress.fraction * 100)) + " %");
        };
        events.on_encode_end = [note](ItemId id) { note("encoded " + std::to_string(id)); };
        events.on_item_finished = [note](ItemId id, const ItemOutcome& outcome) {
            note("finished " + std::to_string(id) + (outcome.result ? " ok" : "") +
                 (outcome.cancelled ? " cancelled" : ""));
        };
        return events;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::vector<ItemId> ids_of(const std::vector<ItemOutcome>& outcomes) {
    std::vector<ItemId> ids;
    for (const auto& outcome : outcomes) {
        ids.push_back(outcome.id);
    }
    return ids;
}

}  // namespace vc::test
