/*
 * Keeps a process-wide table of the disk space that running encodes have still to fill.
 * SpaceLedger::reserve() checks and records a claim under one lock, and the SpaceReservation it
 * hands out carries only the claim's id, which its destructor releases. What is held is worked out
 * afresh on each query from the files' current sizes, so a claim shrinks as its files grow.
 */
#include "pipeline/convert/space_ledger.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace vc {
namespace {

struct Entry {
    dev_t device = 0;
    std::uintmax_t bytes = 0;
    std::vector<std::string> files;
};

std::mutex ledger_mutex;
std::map<std::uint64_t, Entry> entries;
std::uint64_t last_id = 0;

// What the entry has still to write: its estimate less its files' sizes so far.
std::uintmax_t remaining(const Entry& entry) {
    std::uintmax_t written = 0;
    for (const auto& file : entry.files) {
        struct stat status {};
        // A file that does not exist yet counts as nothing written, which leaves the full estimate
        // held.
        if (::stat(file.c_str(), &status) == 0 && status.st_size > 0) {
            written += static_cast<std::uintmax_t>(status.st_size);
        }
    }
    // The sizes are unsigned, so a file larger than its estimate must give 0 here instead of
    // wrapping round to a huge claim.
    return written >= entry.bytes ? 0 : entry.bytes - written;
}

// The caller must hold ledger_mutex.
std::uintmax_t held_locked(dev_t device) {
    std::uintmax_t held = 0;
    for (const auto& [id, entry] : entries) {
        if (entry.device == device) {
            held += remaining(entry);
        }
    }
    return held;
}

}  // namespace

SpaceReservation::SpaceReservation(SpaceReservation&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

SpaceReservation& SpaceReservation::operator=(SpaceReservation&& other) noexcept {
    // Without this test, assigning to itself would release the claim and keep its id.
    if (this != &other) {
        SpaceLedger::release(id_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

SpaceReservation::~SpaceReservation() {
    SpaceLedger::release(id_);
}

void SpaceReservation::add_file(const std::string& path) {
    SpaceLedger::add_file(id_, path);
}

std::uintmax_t SpaceLedger::held_on(dev_t device) {
    const std::lock_guard lock(ledger_mutex);
    return held_locked(device);
}

bool SpaceLedger::reserve(dev_t device, std::uintmax_t bytes, std::uintmax_t free,
                          std::uintmax_t& held, SpaceReservation& reservation) {
    const std::lock_guard lock(ledger_mutex);
    held = held_locked(device);
    // What the others have still to write comes out of today's free space.
    if (held > free || bytes > free - held) {
        return false;
    }
    const std::uint64_t id = ++last_id;
    entries[id] = Entry{device, bytes, {}};
    reservation = SpaceReservation(id);
    return true;
}

void SpaceLedger::release(std::uint64_t id) {
    // Id 0 marks an empty or moved-from reservation, as ids start at 1. Returning before the lock
    // matters: reserve() assigns an empty reservation while it holds the mutex.
    if (id == 0) {
        return;
    }
    const std::lock_guard lock(ledger_mutex);
    entries.erase(id);
}

void SpaceLedger::add_file(std::uint64_t id, const std::string& path) {
    const std::lock_guard lock(ledger_mutex);
    if (const auto found = entries.find(id); found != entries.end()) {
        found->second.files.push_back(path);
    }
}

}  // namespace vc
