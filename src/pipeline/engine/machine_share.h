#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

// How much of the machine each encode of a run gets: how many encode at once, how many threads
// each encoder uses, and whether the memory is there for one more.
namespace vc {

// The processors this program may use (its affinity), at least 1.
int usable_cores();

// What the kernel says could be given to programs without swapping (MemAvailable in
// /proc/meminfo), in bytes; nothing when it cannot be read.
std::optional<std::uint64_t> available_memory();
// The same read from the text of a /proc/meminfo.
std::optional<std::uint64_t> available_memory_in(const std::string& meminfo);

// How many files encode at once for JobSettings::files_at_once `asked`: itself when 1 or more,
// else (0) one per four cores to the nearest, at least 1 (one on 2 cores, four on 15).
int files_at_once_for(int asked, int cores);

// What one encode is, for the memory it needs: the source's picture and the output's depth.
struct EncodeNeed {
    int width = 0;
    int height = 0;
    bool ten_bit = false;
};

// About how many bytes an encode of `need` takes with `threads` encoder threads (0: ffmpeg's
// default, one per core and more), with a margin.
std::uint64_t encode_memory(const EncodeNeed& need, int threads, int cores);

// The share of one run: at most `encoders` encodes at once, each admitted only while the memory
// the running ones are thought to take and its own stay within half of what is available. One
// encode is always admitted. Safe to use from any thread.
class MachineShare {
  public:
    using MemoryReader = std::function<std::optional<std::uint64_t>()>;

    MachineShare(int encoders, int cores, MemoryReader memory = available_memory);
    MachineShare(const MachineShare&) = delete;
    MachineShare& operator=(const MachineShare&) = delete;

    int encoders() const { return encoders_; }

    // An encode's place in the share: its thread count, held until the object goes.
    class Admission {
      public:
        Admission(Admission&& other) noexcept;
        Admission& operator=(Admission&& other) noexcept;
        Admission(const Admission&) = delete;
        ~Admission();
        // The threads its encoder is given; 0 leaves ffmpeg's default.
        int threads() const { return threads_; }
        std::uint64_t bytes() const { return bytes_; }

      private:
        friend class MachineShare;
        Admission(MachineShare* share, int threads, std::uint64_t bytes)
            : share_(share), threads_(threads), bytes_(bytes) {}
        MachineShare* share_;
        int threads_;
        std::uint64_t bytes_;
    };

    // Waits until the encode of `need` may start; nothing when `stop` came first.
    std::optional<Admission> admit(const EncodeNeed& need, const std::stop_token& stop);

    // The threads each encoder gets while several run (cores / encoders, at least 1); 0 with one.
    int thread_share() const;

  private:
    void release(std::uint64_t bytes);

    const int encoders_;
    const int cores_;
    MemoryReader memory_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int running_ = 0;
    std::uint64_t reserved_ = 0;
};

}  // namespace vc
