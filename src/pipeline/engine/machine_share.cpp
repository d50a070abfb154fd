#include "pipeline/engine/machine_share.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace vc {

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::optional<std::uint64_t> available_memory_in(const std::string& meminfo) {
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("MemAvailable:")) {
            continue;
        }
        std::istringstream words(line.substr(13));
        std::uint64_t kib = 0;
        std::string unit;
        if (words >> kib >> unit && unit == "kB") {
            return kib * 1024;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> available_memory() {
    std::ifstream file("/proc/meminfo");
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return available_memory_in(text.str());
}

// One 1080p DNxHR encode keeps five or six cores busy, whatever the machine: the decoder and the
// muxer take their turns with the encoder's slices, so a machine of many cores is only filled by
// several encodes. A queue of eight grainy 8 s 1080p clips on 15 cores (quiet machine, the same
// ffmpeg commands started side by side) took 12.6 s back to back, 8.6 s two at a time, 7.9 s three
// and 7.2 s four at a time; the program with 3 at once took 7.95 s and with 4 (4 threads each)
// 7.1 s. So one encode per four cores, to the nearest: 1 up to 5 cores (2 cores: one, as ever),
// 2 from 6, 4 on 15. Memory decides beside it (MachineShare), so 4K encodes may run fewer.
int files_at_once_for(int asked, int cores) {
    if (asked > 0) {
        return asked;
    }
    constexpr double CORES_PER_ENCODE = 4.0;
    return std::max(1, static_cast<int>(std::lround(cores / CORES_PER_ENCODE)));
}

// Peak resident memory of ffmpeg 5.1 decoding an H.264 (8-bit) or H.265 (10-bit) source and
// encoding DNxHR (MB, /usr/bin/time -v; encoder -threads, the decoder at its default):
//
//                    -threads 1    2     3     5     8   default (15 cores)
//   1920x1080 SQ/HQ       256    397   470   618   833   1318
//   1920x1080 HQX         341    488   565   721   954   1475
//   3840x2160 SQ/HQ       793   1349  1635  2210  3054   4975
//   3840x2160 HQX        1114   1687  1992  2602  3517   5645
//
// Each encoder thread holds about 35 bytes a pixel (37 for 10 bits) and the rest about 90 (125),
// with 60 MB that do not grow with the picture; ffmpeg's default is a thread more than the cores.
// The fit is within 10 % of every figure above 1 thread; a sixth more is added for sources that
// decode with more frames in flight.
std::uint64_t encode_memory(const EncodeNeed& need, int threads, int cores) {
    const double pixels = std::max(1.0, double(need.width) * double(need.height));
    const int encoder_threads = threads > 0 ? threads : cores + 1;
    const double fixed = 60e6;
    const double per_pixel = need.ten_bit ? 126 : 90;
    const double per_thread_pixel = need.ten_bit ? 37.5 : 35;
    const double bytes = fixed + pixels * (per_pixel + per_thread_pixel * encoder_threads);
    constexpr double MARGIN = 1.15;
    return static_cast<std::uint64_t>(std::llround(bytes * MARGIN));
}

MachineShare::MachineShare(int encoders, int cores, MemoryReader memory)
    : encoders_(std::max(1, encoders)), cores_(std::max(1, cores)), memory_(std::move(memory)) {}

MachineShare::Admission::Admission(Admission&& other) noexcept
    : share_(std::exchange(other.share_, nullptr)),
      threads_(other.threads_),
      bytes_(other.bytes_) {}

MachineShare::Admission& MachineShare::Admission::operator=(Admission&& other) noexcept {
    if (this != &other) {
        if (share_ != nullptr) {
            share_->release(bytes_);
        }
        share_ = std::exchange(other.share_, nullptr);
        threads_ = other.threads_;
        bytes_ = other.bytes_;
    }
    return *this;
}

MachineShare::Admission::~Admission() {
    if (share_ != nullptr) {
        share_->release(bytes_);
    }
}

int MachineShare::thread_share() const {
    if (encoders_ == 1) {
        return 0;
    }
    // Rounded to the nearest: 15 cores for 4 encodes give 4 threads each, for 2 give 8.
    return std::max(1, static_cast<int>(std::lround(double(cores_) / encoders_)));
}

std::optional<MachineShare::Admission> MachineShare::admit(const EncodeNeed& need,
                                                           const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const int threads = thread_share();
        const std::uint64_t bytes = encode_memory(need, threads, cores_);
        const auto available = memory_ ? memory_() : std::nullopt;
        const std::uint64_t budget = available ? *available / 2 : 0;
        if (running_ == 0) {
            // One encode always runs; when ffmpeg's default would not fit, it gets the most
            // threads that do (at least one).
            int alone = threads;
            if (available && bytes > budget) {
                alone = std::max(1, cores_);
                while (alone > 1 && encode_memory(need, alone, cores_) > budget) {
                    --alone;
                }
            }
            const std::uint64_t alone_bytes = encode_memory(need, alone, cores_);
            ++running_;
            reserved_ += alone_bytes;
            return Admission(this, alone, alone_bytes);
        }
        if (running_ < encoders_ && (!available || reserved_ + bytes <= budget)) {
            ++running_;
            reserved_ += bytes;
            return Admission(this, threads, bytes);
        }
        const int running = running_;
        changed_.wait(lock, stop, [this, running] { return running_ < running; });
    }
    return std::nullopt;
}

void MachineShare::release(std::uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        --running_;
        reserved_ -= bytes;
    }
    changed_.notify_all();
}

}  // namespace vc
