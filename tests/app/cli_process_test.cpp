// video-converter-cli as a process on a terminal and among others: its progress line, signals that
// stop it, what a killed run leaves and the next run removes, copies that share a directory, and
// faults from outside while it runs.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "http_server.h"
#include "pipeline/base/unique_fd.h"
#include "program.h"
#include "support.h"

namespace {

using namespace cli_test;

// Half a minute of 720p, which keeps the encoder busy far longer than a test waits for it; made
// once, by repeating one second.
const std::string& long_clip() {
    static const TempDir dir;
    static const std::string path = [] {
        const std::string second = dir / "second.mp4";
        vc::test::make_clip(second, {.width = 1280,
                                     .height = 720,
                                     .seconds = 1,
                                     .rate = 25,
                                     .extra = {"-preset", "ultrafast"}});
        const std::string clip = dir / "long.mp4";
        vc::test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "29", "-i", second,
                            "-c", "copy", clip});
        return clip;
    }();
    return path;
}

// The hidden files that ffmpeg writes before a file gets its real name.
std::set<std::string> partial_files_in(const std::string& dir) {
    static const std::regex partial(R"(\..+\.partial-[A-Za-z0-9]{6}\.mov)");
    std::set<std::string> names;
    for (const auto& name : vc::test::name_set_in(dir)) {
        if (std::regex_match(name, partial)) {
            names.insert(name);
        }
    }
    return names;
}

// The ffmpeg that `parent` runs, or 0.
pid_t encoder_of(pid_t parent) {
    for (const auto& [pid, name] : vc::test::child_processes(parent)) {
        if (name == "ffmpeg") {
            return pid;
        }
    }
    return 0;
}

// Waits until the program's ffmpeg is writing into `out`; returns its process id, or 0 when that
// does not happen within a minute.
pid_t encoding_into(pid_t cli, const std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t encoder = encoder_of(cli); encoder && !partial_files_in(out).empty()) {
            return encoder;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// On a terminal the running item's progress is one line that rewrites itself and is replaced by
// the item's last line; the pipeline's own lines do not land on it.
TEST_F(CliTest, OnATerminalProgressRewritesOneLine) {
    vc::test::ClipOptions clip;
    clip.width = 1280;
    clip.height = 720;
    clip.seconds = 6;
    clip.rate = 25;
    clip.extra = {"-preset", "ultrafast"};
    vc::test::make_clip(dir_ / "clip.mp4", clip);

    int terminal = -1;
    int side = -1;
    ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    const vc::UniqueFd terminal_fd(terminal);
    vc::UniqueFd side_fd(side);
    std::string shown;
    std::optional<Finished> finished;
    {
        CliProcess cli(cli_command({"clip.mp4"}), dir_.str(), tmp_.str(), side_fd.get());
        side_fd.reset();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{terminal_fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(terminal_fd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    shown.append(buffer, static_cast<std::size_t>(n));
                }
            }
            finished = cli.wait_for(0ms);
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 0) << shown;
    // The progress line rewrites itself; the check's summary line clears it before it is printed.
    const std::regex one_line(R"(Converting [^\n]*\n(\r\x1b\[Kclip\.mp4: \d+ %[^\n]*)+)"
                              R"(\r\x1b\[Kclip\.mp4: done: [^\n]*\n)");
    EXPECT_TRUE(std::regex_search(shown, one_line)) << testing::PrintToString(shown);
    const std::regex details(R"(\x1b\[Kclip\.mp4: \d+ % at [\d.]+x, \d+:\d\d left)");
    EXPECT_TRUE(std::regex_search(shown, details)) << testing::PrintToString(shown);
}

// Ctrl+C, SIGTERM and SIGHUP (the terminal closed) during an encode end ffmpeg, remove its partial
// file and the private folder, stop the next item (read while the first one encoded), skip the
// rest and end with 130 soon after. On the way, progress came as plain lines.
TEST_F(CliTest, SignalStopsTheRunWithoutLeavingAnything) {
    vc::test::ClipOptions long_clip;
    long_clip.width = 1280;
    long_clip.height = 720;
    long_clip.seconds = 30;
    long_clip.rate = 25;
    long_clip.extra = {"-preset", "ultrafast"};
    vc::test::make_clip(dir_ / "long.mp4", long_clip);
    vc::test::make_clip(dir_ / "next.mp4");
    fs::copy_file(dir_ / "next.mp4", dir_ / "last.mp4");
    const std::string out = dir_ / "out";
    fs::create_directory(out);

    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        CliProcess cli(cli_command({"-o", out, "long.mp4", "next.mp4", "last.mp4"}), dir_.str(),
                       tmp_.str());
        // Once a progress line has come, the encode is well under way.
        const std::regex progress_line(R"(\nlong\.mp4: \d+ % )");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::regex_search(cli.err_so_far(), progress_line) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const auto encoders = vc::test::children_of(cli.pid());
        ASSERT_FALSE(encoders.empty()) << cli.err_so_far();
        // ffmpeg is writing its hidden partial file.
        ASSERT_FALSE(vc::test::name_set_in(out).empty());

        ::kill(cli.pid(), sig);
        // Only a guard against a run that never ends: the tools get two seconds to stop.
        const auto finished = cli.wait_for(60s);
        ASSERT_TRUE(finished) << "still running a minute after the signal";
        EXPECT_EQ(finished->status, 130) << finished->err;
        EXPECT_EQ(finished->out, "");
        EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{}) << finished->err;
        for (const pid_t encoder : encoders) {
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(encoder))) << encoder;
        }
        EXPECT_NE(finished->err.find("\nnext.mp4: stopped.\n"), std::string::npos) << finished->err;
        EXPECT_NE(finished->err.find("Skipped 1 of 3 items."), std::string::npos) << finished->err;
        EXPECT_NE(finished->err.find(std::string("\nStopping (") + sigabbrev_np(sig) + ")...\n"),
                  std::string::npos)
            << finished->err;
        expect_clean(*finished);
    }
}

// A run killed with SIGKILL leaves its hidden partial file; the next run into that directory
// removes it, says so, and converts as usual.
TEST_F(CliTest, TheNextRunRemovesWhatAKilledRunLeft) {
    vc::test::make_clip(dir_ / "short.mp4");
    const std::string out = dir_ / "out";
    fs::create_directory(out);
    {
        CliProcess killed(cli_command({"-o", out, long_clip()}), dir_.str(), tmp_.str());
        ASSERT_NE(encoding_into(killed.pid(), out), 0) << killed.err_so_far();
        ::kill(killed.pid(), SIGKILL);
        ASSERT_TRUE(killed.wait_for(60s)) << "still running a minute after SIGKILL";
    }
    ASSERT_EQ(partial_files_in(out).size(), 1u);

    const auto finished = run({"--json", "-o", out, "short.mp4"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{"short_DR_compatible.mov"});
    EXPECT_NE(
        finished.err.find("Removed 1 unfinished file left by an earlier run in '" + out + "'."),
        std::string::npos)
        << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 1u) << finished.out;
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(vc::test::probe_field(out + "/short_DR_compatible.mov", "v:0", "codec_name"),
              "dnxhd");
}

// A run killed with SIGKILL while it wrote a card's clip and its proxy leaves partial files in the
// subfolder and its Proxy folder, and its private folder: the next run into that directory, with
// other options, removes them all, and leaves alone a live run's private folder and folders of
// the pattern that are links or carry no owner.
TEST_F(CliTest, TheNextRunRemovesWhatAKilledProxyRunLeftInTheTree) {
    fs::create_directories(dir_ / "card/day1");
    fs::copy_file(long_clip(), dir_ / "card/day1/long.mp4");
    vc::test::make_clip(dir_ / "short.mp4");
    const std::string out = dir_ / "out";
    const std::string day = out + "/day1";
    fs::create_directory(out);
    {
        CliProcess killed(cli_command({"--proxy", "half", "-r", "-o", out, "card"}), dir_.str(),
                          tmp_.str());
        ASSERT_NE(encoding_into(killed.pid(), day), 0) << killed.err_so_far();
        ::kill(killed.pid(), SIGKILL);
        ASSERT_TRUE(killed.wait_for(60s)) << "still running a minute after SIGKILL";
    }
    ASSERT_EQ(partial_files_in(day).size(), 1u);
    ASSERT_EQ(partial_files_in(day + "/Proxy").size(), 1u);
    const auto killed_private = vc::test::name_set_in(tmp_.str());
    ASSERT_EQ(killed_private.size(), 1u);

    // Of the pattern, but not a killed run's: a link to a folder that looks like one, and a folder
    // without an owner (as an earlier version made them).
    const TempDir lookalike;
    vc::test::write_file(lookalike / "owner", "");
    fs::create_directory_symlink(lookalike.path(), tmp_ / "video-converter-cli-Link00");
    fs::create_directory(tmp_ / "video-converter-cli-Old000");

    const std::string other = dir_ / "other";
    fs::create_directory(other);
    CliProcess live(cli_command({"-o", other, long_clip()}), dir_.str(), tmp_.str());
    ASSERT_NE(encoding_into(live.pid(), other), 0) << live.err_so_far();
    auto live_private = vc::test::name_set_in(tmp_.str());
    for (const auto& name : killed_private) {
        live_private.erase(name);
    }

    const auto finished = run({"-o", out, "short.mp4"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(vc::test::name_set_in(day), std::set<std::string>{"Proxy"});
    EXPECT_EQ(vc::test::name_set_in(day + "/Proxy"), std::set<std::string>{});
    for (const auto& folder : {day, day + "/Proxy"}) {
        EXPECT_NE(finished.err.find("Removed 1 unfinished file left by an earlier run in '" +
                                    folder + "'."),
                  std::string::npos)
            << finished.err;
    }
    EXPECT_EQ(vc::test::name_set_in(tmp_.str()), live_private);
    EXPECT_TRUE(fs::exists(lookalike / "owner"));

    ::kill(live.pid(), SIGTERM);
    const auto stopped = live.wait_for(60s);
    ASSERT_TRUE(stopped) << "still running a minute after SIGTERM";
    EXPECT_EQ(stopped->status, 130) << stopped->err;
    EXPECT_EQ(vc::test::name_set_in(tmp_.str()),
              (std::set<std::string>{"video-converter-cli-Link00", "video-converter-cli-Old000"}));
}

// A copy that starts its items while another writes into the same directory leaves the other's
// partial file alone: it is held, not abandoned.
TEST_F(CliTest, TwoCopiesInOneDirectoryLeaveEachOthersPartialFiles) {
    vc::test::make_clip(dir_ / "a.mp4");
    vc::test::make_clip(dir_ / "b.mp4");
    const std::string out = dir_ / "out";
    fs::create_directory(out);
    CliProcess writing(cli_command({"-o", out, long_clip()}), dir_.str(), tmp_.str());
    ASSERT_NE(encoding_into(writing.pid(), out), 0) << writing.err_so_far();
    const auto held = partial_files_in(out);

    const auto beside = run({"-o", out, "a.mp4", "b.mp4"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.err.find("unfinished"), std::string::npos) << beside.err;
    EXPECT_EQ(partial_files_in(out), held);
    ASSERT_EQ(encoder_of(writing.pid()) == 0, false) << "the long encode ended early";

    ::kill(writing.pid(), SIGTERM);
    const auto stopped = writing.wait_for(60s);
    ASSERT_TRUE(stopped) << "still running a minute after SIGTERM";
    EXPECT_EQ(stopped->status, 130) << stopped->err;
    EXPECT_EQ(vc::test::name_set_in(out),
              (std::set<std::string>{"a_DR_compatible.mov", "b_DR_compatible.mov"}));
}

// Faults from outside: each gives its item one reason that says why, and the items after it go
// on. Each row runs the program once with --json.
TEST_F(CliTest, FaultsGiveOneReasonAndTheRunGoesOn) {
    const TempDir site;
    vc::test::make_clip(site / "clip.mp4", {.seconds = 1});
    const vc::test::LocalHttpServer cutting(site.str(), {.cut_at_half = true});
    for (const std::string name : {"doomed.mp4", "next.mp4"}) {
        vc::test::make_clip(dir_ / name);
    }
    const std::string out = dir_ / "out";
    const std::string killed =
        "ffmpeg was killed by signal 9 (SIGKILL) while converting '" + long_clip() + "'.";
    const std::string no_directory =
        "Cannot write into the output directory '" + out + "': No such file or directory.";
    const std::string next_output = out + "/next_DR_compatible.mov";
    struct Case {
        std::string name;
        std::vector<std::string> inputs;
        // Done while the first item encodes; ffmpeg's process id is given.
        std::function<void(pid_t encoder)> meanwhile;
        // Per item: what its reason says, or "" for a converted one.
        std::vector<std::string> reasons;
        std::set<std::string> left_in_out;
    };
    const std::vector<Case> cases = {
        {"ffmpeg killed from outside, a source deleted while it waits",
         {long_clip(), "doomed.mp4", "next.mp4"},
         [&](pid_t encoder) {
             fs::remove(dir_ / "doomed.mp4");
             ::kill(encoder, SIGKILL);
         },
         {killed, dir_ / "doomed.mp4: No such file or directory", ""},
         {"next_DR_compatible.mov"}},
        {"the output directory removed",
         {long_clip(), "next.mp4"},
         [&](pid_t encoder) {
             fs::remove_all(out);
             ::kill(encoder, SIGKILL);
         },
         {killed, no_directory},
         {}},
        {"the connection cut mid-download",
         {cutting.url("clip.mp4"), "next.mp4"},
         nullptr,
         {"Could not download '" + cutting.url("clip.mp4") + "': Downloaded ", ""},
         // yt-dlp's own unfinished file, which is not the converter's to remove.
         {"next_DR_compatible.mov", "yt_dlp_downloaded_video.mp4.part"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directory(out);
        vc::test::make_clip(dir_ / "doomed.mp4");
        std::vector<std::string> args = {"--json", "-o", out};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        CliProcess cli(cli_command(args), dir_.str(), tmp_.str());
        if (c.meanwhile) {
            const pid_t encoder = encoding_into(cli.pid(), out);
            ASSERT_NE(encoder, 0) << cli.err_so_far();
            c.meanwhile(encoder);
        }
        const auto finished = cli.wait_for(120s);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->status, 1) << finished->err;
        const auto lines = json_lines(finished->out);
        ASSERT_EQ(lines.size(), c.reasons.size()) << finished->out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& line = lines[i];
            if (c.reasons[i].empty()) {
                EXPECT_EQ(line["ok"], true) << line;
                continue;
            }
            EXPECT_EQ(line["ok"], false) << line;
            const std::string reason = line["reason"];
            // A source deleted while it waits is found missing by the look ahead or by ffmpeg,
            // whichever reads it first.
            EXPECT_NE(reason.find(c.reasons[i]), std::string::npos) << reason;
            EXPECT_FALSE(reason.ends_with(':') || reason.ends_with(": ")) << reason;
        }
        if (fs::exists(out)) {
            EXPECT_EQ(vc::test::name_set_in(out), c.left_in_out) << finished->err;
        }
        expect_clean(*finished);
    }
}

}  // namespace
