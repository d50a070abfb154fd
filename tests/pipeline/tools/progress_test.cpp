/*
 * Checks how ffmpeg's progress text becomes a fraction, a time left and finally reports to a
 * caller. The first tests pass text straight to parse_progress and its result on to
 * progress_fraction or seconds_left. The later ones write real files and go through
 * read_progress_file, ProgressWatch and at last follow_progress_file on a thread of its own. Where
 * an old run must be told from a new one, stamp_of is called before the file is rewritten.
 */
#include "pipeline/tools/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support.h"

namespace vc {
namespace {

constexpr const char* BLOCK_HEAD = "frame=12\nfps=24.0\nbitrate=N/A\n";

TEST(ProgressFraction, FollowsTheLatestPosition) {
    // Positions are microseconds in spite of the key's name: 30000000 is 30 s, and 30 of 60 s
    // gives 0.5. Positions outside the video are clamped, so 90 s gives 1.0 and -5000 gives 0.0.
    // The last position line decides even when it is N/A: there is then no fraction, not the
    // earlier one.
    const struct {
        std::string file;
        std::optional<double> duration;
        std::optional<double> fraction;  // absent: the bar is left as it is
    } cases[] = {
        {"out_time_ms=30000000\nprogress=continue\n", 60, 0.5},
        {"out_time_ms=1000000\nout_time_ms=30000000\n", 60, 0.5},
        {"out_time_ms = 30000000 \n", 60, 0.5},
        {"out_time_ms=90000000\n", 60, 1.0},
        {"out_time_ms=-5000\n", 60, 0.0},
        {"out_time_ms=30000000\nout_time_ms=N/A\n", 60, std::nullopt},
        {"out_time_ms=3.5\n", 60, std::nullopt},
        {"out_time_ms\n", 60, std::nullopt},
        {"frame=1\nprogress=continue\n", 60, std::nullopt},
        {"", 60, std::nullopt},
        {"out_time_ms=30000000\n", std::nullopt, std::nullopt},
        {"out_time_ms=30000000\n", 0.0, std::nullopt},
        {"out_time_ms=30000000\r\nprogress=end\r\n", 60, 0.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_fraction(parse_progress(c.file), c.duration), c.fraction)
            << testing::PrintToString(c.file);
    }
}

TEST(ProgressReport, ReadsTheSpeedForTheTimeLeft) {
    const auto report = parse_progress(std::string(BLOCK_HEAD) +
                                       "out_time_ms=20000000\nspeed=2.5x\nprogress=continue\n");
    EXPECT_EQ(report.speed, 2.5);
    // 60 - 20 = 40 s of video are left, and at 2.5 times real time they take 16 s.
    EXPECT_EQ(seconds_left(report, 60), 16.0);
    EXPECT_FALSE(parse_progress("out_time_ms=1\nspeed=N/A\n").speed);
    // A speed of 0 would mean a division by zero, so no time left is given.
    EXPECT_FALSE(seconds_left(parse_progress("out_time_ms=1\nspeed=0x\n"), 60));
    EXPECT_EQ(format_clock(83), "1:23");
    EXPECT_EQ(format_clock(3723.4), "1:02:03");
    EXPECT_EQ(format_clock(-3), "0:00");
}

TEST(ProgressFile, OnlyTheTailIsReadAndACutLineIsDropped) {
    test::TempDir dir;
    const std::string path = dir / "ffmpeg_progress.log";
    EXPECT_FALSE(read_progress_file(path));  // not there yet

    std::string text;
    // Each block has a position of its own, so the result shows which block was read: the last
    // one, with i = 19999.
    for (int i = 0; i < 20000; ++i) {
        text += std::string(BLOCK_HEAD) + "out_time_ms=" + std::to_string(i * 1000) +
                "\nspeed=1x\nprogress=continue\n";
    }
    test::write_file(path, text);
    const auto report = read_progress_file(path);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->out_time_us, 19999 * 1000);

    // A tail that begins inside "xout_time_ms=..." must not count the cut piece as the key.
    const auto tail = read_file_tail(path, 10);
    ASSERT_TRUE(tail);
    // The last 10 bytes are "=continue" and its newline, a piece of one line; with that dropped,
    // nothing remains.
    EXPECT_EQ(*tail, "");
    // This makes 117 bytes, so a tail of 110 begins 7 bytes in, at "ime_ms=7". That cut line goes,
    // and the line after it holds no position.
    test::write_file(path, "zzout_time_ms=7\n" + std::string(100, 'a') + "\n");
    EXPECT_FALSE(parse_progress(*read_file_tail(path, 110)).out_time_us);
}

TEST(ProgressFile, ANewRunChangesTheStamp) {
    test::TempDir dir;
    const std::string path = dir / "p.log";
    EXPECT_FALSE(stamp_of(path));
    test::write_file(path, "out_time_ms=5\n");
    const auto before = stamp_of(path);
    ASSERT_TRUE(before);
    // A file left alone must keep its stamp, or an old run would pass for a new one.
    EXPECT_EQ(stamp_of(path), before);
    test::write_file(path, "");  // ffmpeg truncates on start
    EXPECT_NE(stamp_of(path), before);
}

// Each look: an earlier run's file never reports; a new run's does, once per new fraction.
TEST(ProgressWatch, IgnoresAnEarlierRunAndReportsEachNewFractionOnce) {
    const test::TempDir dir;
    const std::string path = dir / "progress.log";
    test::write_file(path, "out_time_ms=55000000\nprogress=end\n");
    // The stamp is that of the finished run, so its 55 of 60 s must not come out as a report.
    ProgressWatch watch(path, 60.0, stamp_of(path));
    EXPECT_EQ(watch.look(), std::nullopt);
    EXPECT_EQ(watch.look(), std::nullopt);

    test::write_file(path, "out_time_ms=30000000\nspeed=2x\nprogress=continue\n");
    // 30 of 60 s is 0.5, and the other 30 s at double speed take 15 s.
    EXPECT_EQ(watch.look(), (EncodeProgress{0.5, 15.0, 2.0}));
    EXPECT_EQ(watch.look(), std::nullopt);
    test::write_file(path,
                     "out_time_ms=30000000\nspeed=2x\nprogress=continue\n"
                     "out_time_ms=45000000\nspeed=3x\nprogress=continue\n");
    // The later block counts: 45 / 60 = 0.75, and the last 15 s at 3x take 5 s.
    EXPECT_EQ(watch.look(), (EncodeProgress{0.75, 5.0, 3.0}));
}

TEST(ProgressWatch, WithoutADurationNothingIsReported) {
    const test::TempDir dir;
    const std::string path = dir / "progress.log";
    test::write_file(path, "out_time_ms=30000000\nprogress=continue\n");
    ProgressWatch watch(path, std::nullopt, std::nullopt);
    EXPECT_EQ(watch.look(), std::nullopt);
}

// The follower's thread looks until stopped, and its first report is the new run's.
TEST(FollowProgressFile, ReportsANewRunFromItsThread) {
    using namespace std::chrono_literals;
    const test::TempDir dir;
    const std::string path = dir / "progress.log";
    test::write_file(path, "out_time_ms=55000000\nprogress=end\n");
    const auto earlier = stamp_of(path);

    std::mutex mutex;
    std::vector<EncodeProgress> seen;
    const auto updates = [&] {
        const std::lock_guard lock(mutex);
        return seen;
    };
    // Declared after mutex and seen, so if the ASSERT below returns early, the thread is stopped
    // and joined before they are destroyed.
    std::jthread follower([&](std::stop_token stop) {
        follow_progress_file(
            path, 60.0, earlier,
            [&](const EncodeProgress& update) {
                const std::lock_guard lock(mutex);
                seen.push_back(update);
            },
            stop);
    });
    test::write_file(path, "out_time_ms=30000000\nspeed=2x\nprogress=continue\n");
    ASSERT_TRUE(test::wait_until([&] { return !updates().empty(); }, 60s))
        << "the follower never reported the new run";
    // Joined before the comparison, so that no report can be added behind it.
    follower.request_stop();
    follower.join();
    EXPECT_EQ(updates(), (std::vector<EncodeProgress>{{0.5, 15.0, 2.0}}));
}

}  // namespace
}  // namespace vc
