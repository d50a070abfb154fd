// How a run shares the machine: how many encode at once, their threads, and the memory each is
// let in with. The memory is a number the test chooses, so no encoder runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "pipeline/engine/machine_share.h"

namespace vc {
namespace {

constexpr std::uint64_t MB = 1'000'000;

TEST(MachineShare, AutomaticCountIsOneEncodePerFourCores) {
    struct Case {
        int asked, cores, expected;
    };
    for (const Case& c : std::vector<Case>{{0, 1, 1},
                                           {0, 2, 1},
                                           {0, 5, 1},
                                           {0, 6, 2},
                                           {0, 8, 2},
                                           {0, 15, 4},
                                           {0, 32, 8},
                                           {1, 32, 1},
                                           {4, 2, 4}}) {
        EXPECT_EQ(files_at_once_for(c.asked, c.cores), c.expected) << c.asked << " " << c.cores;
    }
    EXPECT_EQ(MachineShare(1, 15).thread_share(), 0) << "one encode keeps ffmpeg's default";
    EXPECT_EQ(MachineShare(3, 15).thread_share(), 5);
    EXPECT_EQ(MachineShare(4, 15).thread_share(), 4);
    EXPECT_EQ(MachineShare(16, 2).thread_share(), 1);
}

TEST(MachineShare, ReadsMemAvailable) {
    EXPECT_EQ(available_memory_in("MemTotal:       24000000 kB\nMemFree:  1 kB\n"
                                  "MemAvailable:   23000000 kB\nBuffers: 0 kB\n"),
              23000000ULL * 1024);
    EXPECT_EQ(available_memory_in("MemTotal: 5 kB\n"), std::nullopt);
    EXPECT_EQ(available_memory_in("MemAvailable: lots\n"), std::nullopt);
    EXPECT_TRUE(available_memory().has_value());
}

// The estimate covers what ffmpeg 5.1 was measured to take (peak RSS, MB, for 1, 3, 5, 8 encoder
// threads and the default on 15 cores) without asking for much more.
TEST(MachineShare, EstimateCoversTheMeasuredPeaks) {
    struct Measured {
        EncodeNeed need;
        int threads;
        double mb;
    };
    const EncodeNeed hd{1920, 1080, false};
    const EncodeNeed hd10{1920, 1080, true};
    const EncodeNeed uhd{3840, 2160, false};
    const EncodeNeed uhd10{3840, 2160, true};
    for (const auto& m : std::vector<Measured>{{hd, 1, 256},
                                               {hd, 3, 470},
                                               {hd, 5, 618},
                                               {hd, 8, 833},
                                               {hd, 0, 1318},
                                               {hd10, 5, 721},
                                               {hd10, 8, 954},
                                               {uhd, 1, 793},
                                               {uhd, 3, 1635},
                                               {uhd, 5, 2210},
                                               {uhd, 8, 3054},
                                               {uhd, 0, 4975},
                                               {uhd10, 3, 1992},
                                               {uhd10, 5, 2602},
                                               {uhd10, 8, 3517},
                                               {uhd10, 0, 5645}}) {
        const double estimate = double(encode_memory(m.need, m.threads, 15)) / MB;
        EXPECT_GE(estimate, m.mb) << m.need.height << " " << m.threads;
        // One thread runs without a pool, below the line the others lie on.
        if (m.threads != 1) {
            EXPECT_LE(estimate, m.mb * 1.5) << m.need.height << " " << m.threads;
        }
    }
}

TEST(MachineShare, AdmitsWhileHalfTheMemoryHoldsThemAndOneAlways) {
    const EncodeNeed uhd{3840, 2160, false};
    // Room for two 4K encodes of 5 threads, not three.
    const std::uint64_t each = encode_memory(uhd, 5, 15);
    MachineShare share(3, 15, [&] { return std::optional<std::uint64_t>(5 * each); });
    auto first = share.admit(uhd, {});
    auto second = share.admit(uhd, {});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->threads(), 5);

    std::stop_source stop;
    std::atomic<bool> third_in = false;
    std::jthread third([&] {
        auto admitted = share.admit(uhd, {});
        third_in = admitted.has_value();
    });
    std::jthread stopped([&] { EXPECT_FALSE(share.admit(uhd, stop.get_token())); });
    stop.request_stop();
    stopped.join();
    EXPECT_FALSE(third_in);
    first.reset();
    third.join();
    EXPECT_TRUE(third_in);

    // Alone, an encode is let in even when ffmpeg's default would not fit: with fewer threads.
    MachineShare tight(1, 15, [] { return std::optional<std::uint64_t>(4000 * MB); });
    const auto alone = tight.admit(uhd, {});
    ASSERT_TRUE(alone);
    EXPECT_GE(alone->threads(), 1);
    EXPECT_LE(alone->bytes(), 2000 * MB);
    MachineShare roomy(1, 15, [] { return std::optional<std::uint64_t>(64000 * MB); });
    EXPECT_EQ(roomy.admit(uhd, {})->threads(), 0);
}

}  // namespace
}  // namespace vc
