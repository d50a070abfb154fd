// video-converter-cli --watch as a user runs it: the built program watching real folders while the
// test copies, moves and holds files in them, real ffmpeg converting what it takes. Each step
// waits for the program's own lines (its JSON results on standard output, its messages on
// standard error), never for a time to pass.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pipeline/base/unique_fd.h"
#include "watch_fixture.h"

namespace watch_test {
namespace {

// One watch from start to restart: what is there is converted (what was converted before is
// not), then a file held open half-written is waited for, a damaged file fails without stopping
// the watch, a file moved in and one in a new subfolder are converted into the same tree. The
// output directory lies inside the watched folder and nothing of it is ever taken. A second
// watcher of the folder refuses to start; a restart converts nothing again.
TEST_F(WatchTest, ConvertsWhatComesWholeOnceAndGoesOnAfterAFailure) {
    vc::test::make_clip(watched_ + "/first.mp4");
    vc::test::make_clip(watched_ + "/before.mp4");
    vc::test::write_file(out_ + "/before_DR_compatible.mov", "converted by an earlier run");
    vc::test::make_clip(elsewhere_ / "clip.mp4", {.seconds = 1});
    const std::string clip = vc::test::read_file(elsewhere_ / "clip.mp4");
    const std::vector<std::string> args = {"--settle", "0.3", "-o", out_, watched_};
    age_files_under(watched_);

    {
        Watcher watcher(args, dir_.str(), tmp_, runtime_);
        ASSERT_TRUE(watcher.wait_for_result(watched_ + "/first.mp4"));
        EXPECT_TRUE(watcher.wait_for_err("Skipped 1 file that is already converted."));

        Watcher second({watched_}, dir_.str(), tmp_, runtime_);
        const auto refused = second.wait_for(30s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 2);
        EXPECT_NE(refused->err.find("'" + watched_ + "' is already watched by process " +
                                    std::to_string(watcher.pid())),
                  std::string::npos)
            << refused->err;

        // Half of it written, and held open far longer than the settle time.
        const std::string held = watched_ + "/held.mp4";
        vc::UniqueFd writer(::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const std::size_t half = clip.size() / 2;
        ASSERT_EQ(::write(writer.get(), clip.data(), half), static_cast<ssize_t>(half));
        ASSERT_TRUE(watcher.wait_for_err("'" + held + "' is still open for writing"));

        vc::test::write_file(elsewhere_ / "broken.mp4", "not a video\n");
        fs::rename(elsewhere_ / "broken.mp4", watched_ + "/broken.mp4");
        ASSERT_TRUE(watcher.wait_for_result(watched_ + "/broken.mp4"));
        vc::test::make_clip(elsewhere_ / "moved.mp4");
        fs::rename(elsewhere_ / "moved.mp4", watched_ + "/moved.mp4");
        fs::create_directories(watched_ + "/day2");
        vc::test::make_clip(watched_ + "/day2/late.mp4");
        ASSERT_TRUE(watcher.wait_for_result(watched_ + "/moved.mp4"));
        ASSERT_TRUE(watcher.wait_for_result(watched_ + "/day2/late.mp4"));

        ASSERT_EQ(::write(writer.get(), clip.data() + half, clip.size() - half),
                  static_cast<ssize_t>(clip.size() - half));
        writer.reset();
        ASSERT_TRUE(watcher.wait_for_result(held));
        EXPECT_TRUE(watcher.wait_for_err("'" + held +
                                         "' is still being copied (its size changes); waiting "
                                         "for it to settle."));

        const auto finished = watcher.stop();
        EXPECT_EQ(finished.status, 0) << finished.err;
        const auto lines = json_lines(finished.out);
        std::multiset<std::string> inputs;
        for (const auto& line : lines) {
            inputs.insert(line["input"].get<std::string>());
            EXPECT_EQ(line["ok"], line["input"] != watched_ + "/broken.mp4") << line.dump();
        }
        EXPECT_EQ(inputs, (std::multiset<std::string>{
                              watched_ + "/first.mp4", watched_ + "/broken.mp4", held,
                              watched_ + "/moved.mp4", watched_ + "/day2/late.mp4"}));
        EXPECT_NE(line_of(finished.out, watched_ + "/broken.mp4")["reason"].get<std::string>().find(
                      "Invalid data found when processing input"),
                  std::string::npos);
        EXPECT_NEAR(duration_of(out_ + "/held_DR_compatible.mov"), 1.0, 0.1);
    }
    const std::set<std::string> converted = {"first_DR_compatible.mov", "before_DR_compatible.mov",
                                             "held_DR_compatible.mov", "moved_DR_compatible.mov",
                                             "day2/late_DR_compatible.mov"};
    EXPECT_EQ(vc::test::files_under(out_), converted);

    // The next run takes up only the damaged file again, and first removes what a killed run with
    // proxies left in the tree.
    age_files_under(watched_);
    const std::string proxy = out_ + "/day2/Proxy";
    fs::create_directories(proxy);
    vc::test::write_file(proxy + "/.late_DR_compatible.partial-Ab12Cd.mov", "left by a kill");
    Watcher again(args, dir_.str(), tmp_, runtime_);
    ASSERT_TRUE(
        again.wait_for_err("Removed 1 unfinished file left by an earlier run in '" + proxy + "'."));
    ASSERT_TRUE(again.wait_for_err("Skipped 5 files that are already converted."));
    ASSERT_TRUE(again.wait_for_result(watched_ + "/broken.mp4"));
    const auto finished = again.stop(SIGINT);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(json_lines(finished.out).size(), 1u) << finished.out;
    EXPECT_EQ(vc::test::files_under(out_), converted);
}

// A GoPro recording copied in chapter by chapter: the first chapter, whole, waits while the second
// is still being written, and both become one output named after the first.
TEST_F(WatchTest, ChaptersCopiedInOneByOneBecomeOneOutput) {
    vc::test::make_clip(elsewhere_ / "whole.mp4",
                        {.seconds = 2, .extra = {"-g", "10", "-bf", "0"}});
    vc::test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", elsewhere_ / "whole.mp4", "-c",
                        "copy", "-f", "segment", "-segment_time", "1", "-reset_timestamps", "1",
                        elsewhere_ / "cut%d.mp4"});
    const std::string first = watched_ + "/GX010042.MP4";
    const std::string second = watched_ + "/GX020042.MP4";
    const std::string second_bytes = vc::test::read_file(elsewhere_ / "cut1.mp4");
    const double length =
        duration_of(elsewhere_ / "cut0.mp4") + duration_of(elsewhere_ / "cut1.mp4");
    Watcher watcher({"--settle", "0.3", "-o", out_, watched_}, dir_.str(), tmp_, runtime_);
    ASSERT_TRUE(watcher.wait_for_err("Watching '" + watched_ + "'"));

    // The second chapter is being copied when the first arrives whole.
    vc::UniqueFd writer(::open(second.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::size_t half = second_bytes.size() / 2;
    ASSERT_EQ(::write(writer.get(), second_bytes.data(), half), static_cast<ssize_t>(half));
    fs::rename(elsewhere_ / "cut0.mp4", first);
    ASSERT_TRUE(watcher.wait_for_err("'" + first + "' waits for '" + second +
                                     "', a part of its recording that is still arriving."));
    ASSERT_EQ(::write(writer.get(), second_bytes.data() + half, second_bytes.size() - half),
              static_cast<ssize_t>(second_bytes.size() - half));
    writer.reset();
    ASSERT_TRUE(watcher.wait_for_result(first));

    const auto finished = watcher.stop();
    EXPECT_EQ(finished.status, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 1u) << finished.out;
    EXPECT_EQ(lines[0]["ok"], true) << lines[0].dump();
    EXPECT_EQ(lines[0]["parts"], json::array({first, second}));
    EXPECT_NEAR(duration_of(out_ + "/GX010042_DR_compatible.mov"), length, 0.15);
    EXPECT_EQ(vc::test::files_under(out_), std::set<std::string>{"GX010042_DR_compatible.mov"});
}

// A stop while ffmpeg encodes ends the watch without waiting for the encode: ffmpeg gone, its
// partial file removed, status 0 for the service manager.
TEST_F(WatchTest, AStopDuringAnEncodeLeavesNothing) {
    vc::test::make_clip(watched_ + "/long.mp4", {.width = 1280,
                                                 .height = 720,
                                                 .seconds = 30,
                                                 .rate = 25,
                                                 .extra = {"-preset", "ultrafast"}});
    Watcher watcher({"--settle", "0.3", "-o", out_, watched_}, dir_.str(), tmp_, runtime_);
    // Progress comes in steps, and a slow machine may pass over one: any percentage will do.
    ASSERT_TRUE(watcher.wait_until(
        [](const std::string&, const std::string& err) {
            return std::regex_search(err, std::regex(R"(long\.mp4: \d+ % at )"));
        },
        "percentage of long.mp4"));
    const auto encoders = vc::test::children_of(watcher.pid());
    ASSERT_FALSE(encoders.empty());
    ASSERT_FALSE(vc::test::name_set_in(out_).empty());
    const auto finished = watcher.stop();
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(vc::test::name_set_in(out_), std::set<std::string>{});
    for (const pid_t encoder : encoders) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(encoder))) << encoder;
    }
    EXPECT_NE(finished.err.find("long.mp4: stopped."), std::string::npos) << finished.err;
}

// Upload copies, polled instead of listened to, written beside their sources: the copies are
// never taken as sources, a file moved in later is.
TEST_F(WatchTest, PolledUploadCopiesBesideTheirSources) {
    vc::test::make_clip(watched_ + "/export.mov");
    Watcher watcher({"--for", "upload", "--poll", "--settle", "0.3", "-o", watched_, watched_},
                    dir_.str(), tmp_, runtime_);
    ASSERT_TRUE(watcher.wait_for_err("(polling)"));
    ASSERT_TRUE(watcher.wait_for_result(watched_ + "/export.mov"));
    vc::test::make_clip(elsewhere_ / "later.mov");
    fs::rename(elsewhere_ / "later.mov", watched_ + "/later.mov");
    ASSERT_TRUE(watcher.wait_for_result(watched_ + "/later.mov"));
    // Its copy settles before this file, and comes before it in the order files are taken.
    vc::test::make_clip(elsewhere_ / "zlast.mov");
    fs::rename(elsewhere_ / "zlast.mov", watched_ + "/zlast.mov");
    ASSERT_TRUE(watcher.wait_for_result(watched_ + "/zlast.mov"));
    const auto finished = watcher.stop();
    EXPECT_EQ(finished.status, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 3u) << finished.out;
    for (const auto& line : lines) {
        EXPECT_EQ(line["ok"], true) << line.dump();
        EXPECT_EQ(line["purpose"], "upload");
    }
    EXPECT_EQ(
        vc::test::files_under(watched_),
        (std::set<std::string>{"export.mov", "later.mov", "zlast.mov", "recoded_export_upload.mp4",
                               "recoded_later_upload.mp4", "recoded_zlast_upload.mp4"}));
}

// A disk that fills up during an encode (ffmpeg's first encode fails as on a full disk; a real one
// cannot be had here, with too little known to refuse it before): that file waits alone until
// more space is free, and a file that arrives meanwhile is converted.
TEST_F(WatchTest, ADiskFilledDuringAnEncodeHoldsThatFileAlone) {
    const std::string once = dir_ / "filled";
    const std::string ffmpeg = dir_ / "ffmpeg";
    vc::test::write_script(
        ffmpeg, "if [ ! -e '" + once +
                    "' ]; then\n"
                    "  : > '" +
                    once +
                    "'\n"
                    "  echo 'av_interleaved_write_frame(): No space left on device' >&2\n"
                    "  exit 1\n"
                    "fi\n"
                    "exec ffmpeg \"$@\"\n");
    // Freed later on the output's file system: more than the watch waits for.
    const std::string ballast = dir_ / "ballast";
    vc::test::write_file(ballast, std::string(64u << 20, 'x'));
    const std::string first = watched_ + "/first.mp4";
    vc::test::make_clip(first);
    age_files_under(watched_);
    Watcher watcher({"--settle", "0.3", "-o", out_, watched_}, dir_.str(), tmp_, runtime_,
                    {{"FFMPEG_PATH", ffmpeg}});
    ASSERT_TRUE(watcher.wait_for_err("first.mp4: failed: Not enough space in '" + out_ + "'"));
    ASSERT_TRUE(watcher.wait_for_err("'" + first + "' filled '" + out_ +
                                     "': it waits until more space is free there; other files "
                                     "go on."));
    vc::test::make_clip(elsewhere_ / "second.mp4");
    fs::rename(elsewhere_ / "second.mp4", watched_ + "/second.mp4");
    ASSERT_TRUE(watcher.wait_for_result(watched_ + "/second.mp4"));
    fs::remove(ballast);
    ASSERT_TRUE(
        watcher.wait_for_err("Space is free again in '" + out_ + "': going on with '" + first));
    ASSERT_TRUE(watcher.wait_until(
        [&](const std::string& out, const std::string&) { return json_lines(out).size() == 3; },
        "the second result for first.mp4"));
    const auto finished = watcher.stop();
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 3u) << finished.out;
    EXPECT_EQ(lines[0]["input"], first);
    EXPECT_EQ(lines[0]["ok"], false);
    // The disk is shared with the rest of the machine: space freed elsewhere may let the held file
    // go before the second one ends, so the two successes come in either order.
    std::set<std::string> converted;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["ok"], true) << lines[i].dump();
        converted.insert(lines[i]["input"].get<std::string>());
    }
    EXPECT_EQ(converted, (std::set<std::string>{first, watched_ + "/second.mp4"}));
}

// A small tmpfs for the output: the file whose output does not fit waits, saying what it needs,
// while the files before and after it are converted; it follows once the disk has grown.
TEST_F(WatchTest, AFileTooBigForTheFreeSpaceWaitsAloneForSpace) {
    const std::string disk = dir_ / "small disk";
    const auto mounted = mount_tmpfs(disk, "vc-small-disk", "size=2m");
    if (!mounted) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.reason();
    }
    const Unmounted unmount_at_end{disk};
    const std::string big = watched_ + "/big.mp4";
    vc::test::make_clip(big, {.seconds = 10});  // needs about 3 MB
    vc::test::make_clip(watched_ + "/small.mp4");
    age_files_under(watched_);
    Watcher watcher({"--settle", "0.3", "-o", disk, watched_}, dir_.str(), tmp_, runtime_);
    ASSERT_TRUE(watcher.wait_until(
        [&](const std::string&, const std::string& err) {
            return std::regex_search(
                err, std::regex("'" + big + R"(' needs about 3\.\d MB, 2\.\d MB is free in ')" +
                                disk + "': it waits for space; other files go on."));
        },
        "the space big.mp4 needs"));
    ASSERT_TRUE(watcher.wait_for_result(watched_ + "/small.mp4"));
    vc::test::make_clip(watched_ + "/later.mp4");
    ASSERT_TRUE(watcher.wait_for_result(watched_ + "/later.mp4"));

    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0)
        << std::strerror(errno);
    ASSERT_TRUE(watcher.wait_for_err("Space is free again in '" + disk + "': going on with '" +
                                     big + "'."));
    ASSERT_TRUE(watcher.wait_until(
        [&](const std::string& out, const std::string&) { return json_lines(out).size() == 4; },
        "the second result for big.mp4"));
    const auto finished = watcher.stop();
    EXPECT_EQ(finished.status, 0) << finished.err;
    std::vector<std::pair<std::string, bool>> results;
    for (const auto& line : json_lines(finished.out)) {
        results.emplace_back(line["input"], line["ok"]);
    }
    EXPECT_EQ(results, (std::vector<std::pair<std::string, bool>>{{big, false},
                                                                  {watched_ + "/small.mp4", true},
                                                                  {watched_ + "/later.mp4", true},
                                                                  {big, true}}));
    EXPECT_EQ(vc::test::files_under(disk),
              (std::set<std::string>{"big_DR_compatible.mov", "small_DR_compatible.mov",
                                     "later_DR_compatible.mov"}));
}

// A card or a share taken away while it is watched is waited for: the watch holds nothing open
// on it, so a plain unmount (as the desktop's eject does) succeeds. Mounted again, it is read
// again for what came meanwhile and listened to as before. Another file system mounted in its
// place ends the watch. No lock file is left of any of the folders it was.
TEST_F(WatchTest, AnUnmountedFolderIsWaitedForAndReadAgainWhenItIsBack) {
    for (const bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
        const std::string converted = dir_ / (bind ? "converted-bind" : "converted-tmpfs");
        const std::set<std::string> outputs = {
            "first_DR_compatible.mov", "meanwhile_DR_compatible.mov", "after_DR_compatible.mov"};
        fs::create_directories(converted);
        // A space in its name, as mount points of cards often have.
        const std::string card = dir_ / (bind ? "bound card" : "my card");
        const std::string store = dir_ / "store";  // what is bound
        fs::create_directories(store);
        auto mount_card = [&](const char* source) {
            if (bind) {
                fs::create_directories(card);
                return ::mount(store.c_str(), card.c_str(), nullptr, MS_BIND, nullptr) == 0
                           ? vc::Result<bool>(true)
                           : vc::Result<bool>(vc::Failure{std::strerror(errno)});
            }
            return mount_tmpfs(card, source, "size=64m");
        };
        const auto mounted = mount_card("vc-card");
        if (!mounted) {
            GTEST_SKIP() << "cannot mount here: " << mounted.reason();
        }
        const Unmounted unmount_at_end{card};
        vc::test::make_clip(card + "/first.mp4");
        age_files_under(card);
        std::set<std::string> locks = {lock_of(card)};
        Watcher watcher({"--settle", "0.3", "-o", converted, card}, dir_.str(), tmp_, runtime_);
        ASSERT_TRUE(watcher.wait_for_result(card + "/first.mp4"));

        const std::string away =
            "'" + card + "' is no longer there (unmounted?): waiting for it to come back.";
        ASSERT_EQ(::umount(card.c_str()), 0) << std::strerror(errno);
        ASSERT_TRUE(watcher.wait_for_err(away));
        ASSERT_TRUE(mount_card("vc-card"));
        locks.insert(lock_of(card));
        vc::test::make_clip(card + "/meanwhile.mp4");
        ASSERT_TRUE(watcher.wait_for_err("'" + card + "' is back: reading it again."));
        ASSERT_TRUE(watcher.wait_for_result(card + "/meanwhile.mp4"));
        vc::test::make_clip(card + "/after.mp4");
        ASSERT_TRUE(watcher.wait_for_result(card + "/after.mp4"));

        if (bind) {
            const auto finished = watcher.stop();
            EXPECT_EQ(finished.status, 0) << finished.err;
            EXPECT_EQ(json_lines(finished.out).size(), 3u) << finished.out;
            EXPECT_EQ(vc::test::files_under(converted), outputs);
            for (const auto& lock : locks) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << lock;
            }
            continue;
        }
        ASSERT_EQ(::umount(card.c_str()), 0) << std::strerror(errno);
        ASSERT_TRUE(watcher.wait_until(
            [&](const std::string&, const std::string& err) {
                return err.find(away, err.find(away) + 1) != std::string::npos;
            },
            "the second unmount"));
        ASSERT_TRUE(mount_card("vc-another-card"));
        const auto finished = watcher.wait_for(60s);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->status, 1);
        EXPECT_NE(finished->err.find("Another file system is mounted where the watched folder '" +
                                     card + "' was"),
                  std::string::npos)
            << finished->err;
        for (const auto& line : json_lines(finished->out)) {
            EXPECT_EQ(line["ok"], true) << line.dump();
        }
        EXPECT_EQ(vc::test::files_under(converted), outputs);
        for (const auto& lock : locks) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << lock;
        }
    }
}

// The watched folder removed while a file of it encodes: the watch ends at once, with the
// reason and status 1, the encode stopped and nothing of it left (the open file in the folder
// holds the kernel's own notice back until the encode would end).
TEST_F(WatchTest, AFolderRemovedDuringAnEncodeEndsTheWatchAtOnce) {
    const std::string converted = dir_ / "converted";
    fs::create_directories(converted);
    vc::test::make_clip(watched_ + "/long.mp4", {.width = 1280,
                                                 .height = 720,
                                                 .seconds = 30,
                                                 .rate = 25,
                                                 .extra = {"-preset", "ultrafast"}});
    Watcher watcher({"--settle", "0.3", "-o", converted, watched_}, dir_.str(), tmp_, runtime_);
    ASSERT_TRUE(watcher.wait_until(
        [](const std::string&, const std::string& err) {
            return std::regex_search(err, std::regex(R"(long\.mp4: \d+ % at )"));
        },
        "percentage of long.mp4"));
    const auto encoders = vc::test::children_of(watcher.pid());
    fs::remove_all(watched_);
    const auto finished = watcher.wait_for(60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 1);
    EXPECT_NE(
        finished->err.find("The watched folder '" + watched_ + "' was removed or moved away."),
        std::string::npos)
        << finished->err;
    // On a fast machine the encode may reach its end before the watch's next look: then the
    // finish finds its source gone. Either way nothing of it is left.
    EXPECT_TRUE(finished->err.find("long.mp4: stopped.") != std::string::npos ||
                finished->err.find("long.mp4: failed: '" + watched_ +
                                   "/long.mp4' went away during the conversion") !=
                    std::string::npos)
        << finished->err;
    EXPECT_EQ(vc::test::name_set_in(converted), std::set<std::string>{});
    for (const pid_t encoder : encoders) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(encoder))) << encoder;
    }
}

TEST_F(WatchTest, WrongWatchCommandLinesAreUsageErrors) {
    vc::test::write_file(dir_ / "file.mp4", "");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--settle", "0", watched_},
             {"--settle", "soon", watched_},
             {dir_ / "file.mp4"},
             {watched_, out_},  // one inside the other
         }) {
        Watcher watcher(args, dir_.str(), tmp_, runtime_);
        const auto finished = watcher.wait_for(30s);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->status, 2) << finished->err;
    }
    vc::test::StartedProgram poll_alone({VC_CLI_PATH, "--poll", watched_}, dir_.str(), {});
    const auto finished = poll_alone.wait_for(30s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 2);
    EXPECT_NE(finished->err.find("--poll goes with --watch"), std::string::npos) << finished->err;
}

}  // namespace
}  // namespace watch_test
