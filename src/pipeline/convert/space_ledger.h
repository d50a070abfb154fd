#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The space the encodes under way in this program have still to fill, by file system: two encodes
// into one disk must not both pass a check of free space that only one of them fits.
namespace vc {

// One encode's claim on its file system's free space, for as long as the object lives: its
// estimated size less what its files hold so far.
class SpaceReservation {
  public:
    SpaceReservation() = default;
    SpaceReservation(SpaceReservation&& other) noexcept;
    SpaceReservation& operator=(SpaceReservation&& other) noexcept;
    SpaceReservation(const SpaceReservation&) = delete;
    SpaceReservation& operator=(const SpaceReservation&) = delete;
    ~SpaceReservation();

    // A file the encode writes: what it holds is no longer kept free for it.
    void add_file(const std::string& path);

  private:
    friend class SpaceLedger;
    explicit SpaceReservation(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
};

// The process's reservations. Thread-safe.
class SpaceLedger {
  public:
    // What the reservations on `device` have still to write.
    static std::uintmax_t held_on(dev_t device);
    // Reserves `bytes` on `device` when they fit in `free` besides what is held there already;
    // `held` is set to that.
    static bool reserve(dev_t device, std::uintmax_t bytes, std::uintmax_t free,
                        std::uintmax_t& held, SpaceReservation& reservation);

  private:
    friend class SpaceReservation;
    static void release(std::uint64_t id);
    static void add_file(std::uint64_t id, const std::string& path);
};

}  // namespace vc
