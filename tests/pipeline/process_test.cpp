#include "pipeline/tools/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/base/text.h"
#include "pipeline/tools/unique_fd.h"
#include "support.h"

// POSIX leaves this declaration to the program; posix_spawn needs it below to hand on the
// environment.
extern char** environ;

namespace vc {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_script;

// Signal 0 is not delivered, only checked. An ended process that has not been waited for still
// counts as alive, so a false answer for a direct child means that it was reaped too.
bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// The pid a tool writes into `path`, once it has; 0 when it has not within a minute.
pid_t read_pid(const std::string& path) {
    // Stays 0 while the file is missing or empty: the extraction fails and the wait tries again.
    pid_t pid = 0;
    test::wait_until([&] { return bool(std::ifstream(path) >> pid); }, 60s);
    return pid;
}

TEST(RunCaptured, KeepsTheStreamsApartAndNormalisesLineEnds) {
    TempDir dir;
    write_script(dir / "tool", R"(printf 'one\r\ntwo\rthree\n'; printf 'e1\re2\n' >&2)");
    const auto result = run_captured({dir / "tool"});
    EXPECT_EQ(result.outcome, ToolExit::succeeded);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "one\ntwo\nthree\n");
    EXPECT_EQ(result.err, "e1\ne2\n");
}

// The tool goes on only once the first line has been handed over, so lines held back until the
// tool ends would show as "late". A line split across writes, and one whose CRLF is, stay whole.
TEST(RunCaptured, HandsOverOutputLinesWhileTheToolRuns) {
    TempDir dir;
    const std::string go = dir / "go";
    // The loop gives up after 6000 sleeps of 0.01 s, about a minute, and then prints "late"
    // because the file is still absent. The pauses split "second" across two writes and its CR
    // from its LF, which must not produce an extra empty line.
    write_script(dir / "tool",
                 "echo first\n"
                 "i=0; while [ ! -e '" +
                     go +
                     "' ] && [ $i -lt 6000 ]; do "
                     "sleep 0.01; i=$((i+1)); done\n"
                     "[ -e '" +
                     go +
                     "' ] || echo late\n"
                     "printf 'sec'; sleep 0.05; printf 'ond\\r'; sleep 0.05; "
                     "printf '\\nthird\\rfourth\\n\\nlast'; echo err >&2");
    std::vector<std::string> lines;
    RunOptions options;
    options.on_stdout_line = [&](std::string_view line) {
        // Copied, because a string_view owns nothing and the lines are compared after the run.
        lines.emplace_back(line);
        if (line == "first") {
            test::write_file(go, "");
        }
    };
    const auto result = run_captured({dir / "tool"}, {}, options);
    // A lone CR ends a line, an empty line is handed over as well, and so is "last" although no
    // line end follows it. The text on standard error does not come through this callback.
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third", "fourth", "", "last"}));
    EXPECT_EQ(result.out, "first\nsecond\nthird\nfourth\n\nlast");
    EXPECT_EQ(result.err, "err\n");
}

TEST(RunCaptured, LargeOutputOnBothStreamsDoesNotDeadlock) {
    TempDir dir;
    // Far more than a pipe holds. The tool fills standard output before it turns to standard
    // error, so a reader that waited for the end of either stream before reading the other would
    // leave both sides waiting forever.
    write_script(dir / "tool",
                 "head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 "
                 "/dev/zero | tr '\\0' b >&2");
    const auto result = run_captured({dir / "tool"});
    EXPECT_EQ(result.outcome, ToolExit::succeeded);
    EXPECT_EQ(result.out.size(), 3000000u);
    EXPECT_EQ(result.err.size(), 3000000u);
}

TEST(RunCaptured, ArgumentsReachTheToolUnchanged) {
    TempDir dir;
    write_script(dir / "tool", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
    // No shell stands between, so "$HOME" and "*" are not expanded, and the empty argument still
    // arrives as one, printed as "[]".
    const auto result = run_captured({dir / "tool", "a b", "$HOME", "*", "'q'", ""});
    EXPECT_EQ(result.out, "[a b]\n[$HOME]\n[*]\n['q']\n[]\n");
}

TEST(RunCaptured, NonZeroExitAndSignalAreKeptApart) {
    TempDir dir;
    // 137 is 128 + 9, which shells report for a command ended by SIGKILL. Here it is an ordinary
    // exit and must not be taken for a signal.
    write_script(dir / "exits", "exit 137");
    write_script(dir / "killed", "kill -KILL $$");

    const auto exited = run_captured({dir / "exits", "x"});
    EXPECT_EQ(exited.outcome, ToolExit::failed);
    EXPECT_EQ(exited.exit_status, 137);
    EXPECT_FALSE(exited.signal);
    EXPECT_EQ(exited.description(),
              "Command '" + (dir / "exits") + " x' returned non-zero exit status 137.");

    const auto killed = run_captured({dir / "killed"});
    EXPECT_EQ(killed.outcome, ToolExit::failed);
    EXPECT_FALSE(killed.exit_status);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(killed.description(),
              "Command '" + (dir / "killed") + "' was killed by signal 9 (SIGKILL).");
}

TEST(RunCaptured, MissingProgramIsNotFoundAndAnUnrunnableOneThrows) {
    TempDir dir;
    EXPECT_EQ(run_captured({dir / "absent"}).outcome, ToolExit::not_found);
    EXPECT_EQ(run_captured({"vc-no-such-program-anywhere"}).outcome, ToolExit::not_found);
    EXPECT_EQ(run_captured({""}).outcome, ToolExit::not_found);

    // This file exists, so it is not "not found": failing to start it is an exception, not an
    // outcome.
    test::write_file(dir / "plain", "not a program");
    EXPECT_THROW(run_captured({dir / "plain"}), std::system_error);
}

// A tool starts without the settings that change what ffmpeg does or where connections go, and
// with everything else of the program's; a caller's own environment replaces all of it.
TEST(RunCaptured, ToolsStartWithoutFfmpegSettingsAndProxies) {
    std::vector<std::unique_ptr<test::ScopedEnvironment>> set;
    for (const char* name : {"FFREPORT", "AV_LOG_FORCE_COLOR", "FFMPEG_DATADIR", "http_proxy",
                             "HTTPS_PROXY", "No_Proxy", "VC_KEPT"}) {
        set.push_back(std::make_unique<test::ScopedEnvironment>(name, "1"));
    }
    const auto names = [](const ToolResult& result) {
        std::vector<std::string> found;
        for (const auto& line : split_lines(result.out)) {
            found.push_back(line.substr(0, line.find('=')));
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto inherited = names(run_captured({"env"}));
    EXPECT_TRUE(std::binary_search(inherited.begin(), inherited.end(), "VC_KEPT"));
    EXPECT_TRUE(std::binary_search(inherited.begin(), inherited.end(), "PATH"));
    for (const char* gone : {"FFREPORT", "AV_LOG_FORCE_COLOR", "FFMPEG_DATADIR", "http_proxy",
                             "HTTPS_PROXY", "No_Proxy"}) {
        EXPECT_FALSE(std::binary_search(inherited.begin(), inherited.end(), gone)) << gone;
    }

    RunOptions options;
    options.environment = Environment{"ONLY=this"};
    EXPECT_EQ(run_captured({"/usr/bin/env"}, {}, options).out, "ONLY=this\n");
}

TEST(RunLogged, SendsBothStreamsIntoTheFile) {
    TempDir dir;
    write_script(dir / "tool", "echo out; echo err >&2; exit 3");
    const int fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The descriptor stays the caller's, who closes it after the run. Both streams write through
    // one shared file position, so "err" lands after "out" and not over it.
    const auto result = run_logged({dir / "tool"}, fd);
    ::close(fd);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(test::read_file(dir / "log"), "out\nerr\n");
}

// A tool that ignores SIGTERM must still be gone, with everything it started, soon after a stop.
TEST(RunCaptured, StopEndsTheToolAndItsGroupPromptly) {
    TempDir dir;
    // An ignored signal stays ignored in the programs a shell starts, so the sleep does not react
    // to SIGTERM either; only SIGKILL ends the pair.
    write_script(dir / "stubborn", "trap '' TERM\nsleep 60 &\necho $! > " + (dir / "child.pid") +
                                       "\necho $$ > " + (dir / "tool.pid") + "\nwait");
    std::stop_source stop;
    std::jthread stopper([&] {
        // Waits until the background child exists, so the stop has a group of two to end.
        read_pid(dir / "child.pid");
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_captured({dir / "stubborn"}, stop.get_token(),
                                     {.own_process_group = true, .stop_grace_ms = 300});
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.outcome, ToolExit::failed);
    // SIGTERM is ignored, so the end comes from the SIGKILL that follows the 300 ms of grace.
    EXPECT_EQ(result.signal, SIGKILL);
    // Left alone, the tool would wait for its minute-long child.
    EXPECT_LT(took, 30s) << "the stop waited for the tool instead of killing it";
    // Checked at once, without a wait: the tool must already be dead and reaped when run_captured
    // returns. Had no pid been read, kill(0, 0) would ask about this test's own group, succeed,
    // and fail the check.
    EXPECT_FALSE(process_alive(read_pid(dir / "tool.pid")));
    // The grandchild was reparented and dies in its own time.
    EXPECT_TRUE(test::process_ends_within(read_pid(dir / "child.pid"), 30));
}

TEST(RunCaptured, APauseHoldsTheToolStoppedUntilResumedAndAStopStillEndsIt) {
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resumed" : "stopped while paused");
        TempDir dir;
        write_script(dir / "tool", "echo $$ > " + (dir / "tool.pid") + "\nexec sleep 60");
        PauseGate pause;
        std::stop_source stop;
        std::jthread user([&] {
            const pid_t tool = read_pid(dir / "tool.pid");
            pause.pause();
            EXPECT_TRUE(test::wait_until([&] { return test::process_state(tool) == 'T'; }, 60s));
            if (resume) {
                pause.resume();
                EXPECT_TRUE(
                    test::wait_until([&] { return test::process_state(tool) != 'T'; }, 60s));
            }
            stop.request_stop();
        });
        // A stopped tool acts on SIGTERM only once continued; the grace is long enough that a
        // tool left stopped would be killed by the SIGKILL instead.
        const auto result = run_captured({dir / "tool"}, stop.get_token(),
                                         {.stop_grace_ms = 30000, .pause = &pause});

        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(result.signal, SIGTERM);
    }
}

// The program killed with SIGKILL cannot stop anything itself: its tool and everything in the
// tool's group still end.
TEST(RunCaptured, ToolsAndTheirGroupEndWhenTheProgramIsKilled) {
    TempDir dir;
    write_script(dir / "tool", "sleep 60 &\necho $! > " + (dir / "child.pid") + "\necho $$ > " +
                                   (dir / "tool.pid") + "\nwait");
    // A separate helper program, whose path the build supplies, runs the tool, because the SIGKILL
    // must hit a process other than the test itself.
    const std::string user = VC_TOOL_USER;
    const std::string tool_path = dir / "tool";
    char* const argv[] = {const_cast<char*>(user.c_str()), const_cast<char*>("group"),
                          const_cast<char*>(tool_path.c_str()), nullptr};
    pid_t program = 0;
    ASSERT_EQ(::posix_spawn(&program, argv[0], nullptr, nullptr, argv, environ), 0);
    const pid_t child = read_pid(dir / "child.pid");
    const pid_t tool = read_pid(dir / "tool.pid");
    ASSERT_GT(child, 0);
    ASSERT_GT(tool, 0);

    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    EXPECT_TRUE(test::process_ends_within(tool, 30)) << "the tool outlived the program";
    EXPECT_TRUE(test::process_ends_within(child, 30)) << "the tool's child outlived the program";
}

// The children of this process other than `known`.
std::vector<pid_t> other_children(pid_t known) {
    std::vector<pid_t> others;
    for (const auto& [pid, name] : test::child_processes(::getpid())) {
        if (pid != known) {
            others.push_back(pid);
        }
    }
    return others;
}

// The watcher that a tool's own group gets is a fork of the program that lives as long as the
// tool: a descriptor it kept would hold a partial file's lock, or keep another run's output pipe
// from ending, until the tool ends.
TEST(RunCaptured, TheGroupsWatcherKeepsNoneOfTheProgramsDescriptors) {
    TempDir dir;
    const std::string locked = dir / "locked";
    // A flock belongs to the open file, which a forked process shares. O_CLOEXEC closes the
    // descriptor only on exec, so a fork that never calls exec would go on holding the lock.
    UniqueFd lock(::open(locked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    write_script(dir / "tool", "echo $$ > " + (dir / "tool.pid") + "\nexec sleep 60");
    std::stop_source stop;
    // On its own thread, since run_captured returns only when the tool has ended and the watcher
    // must be looked at before that.
    std::jthread runner([&] {
        run_captured({dir / "tool"}, stop.get_token(),
                     {.own_process_group = true, .stop_grace_ms = 300});
    });
    const pid_t tool = read_pid(dir / "tool.pid");
    ASSERT_GT(tool, 0);
    std::vector<pid_t> watcher;
    test::wait_until([&] { return !(watcher = other_children(tool)).empty(); }, 60s);
    ASSERT_EQ(watcher.size(), 1u);

    // Gives up this process's descriptor; the lock becomes free only once no other process has a
    // copy.
    lock.reset();
    const bool lock_free = test::wait_until(
        [&] {
            // Opened anew each time, since a duplicate of the old descriptor would share its lock
            // and prove nothing. A lock won here goes when `again` closes.
            const UniqueFd again(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));
            return ::flock(again.get(), LOCK_EX | LOCK_NB) == 0;
        },
        60s);
    EXPECT_TRUE(lock_free);
    // The watcher keeps only the pipe that the tool names its group through, until it has read it.
    EXPECT_TRUE(test::wait_until(
        [&] { return std::filesystem::is_empty("/proc/" + std::to_string(watcher[0]) + "/fd"); },
        60s));
    // Needed before the scope ends: the jthread's destructor requests a stop on its own source,
    // not on this one, and would then wait for the minute-long sleep.
    stop.request_stop();
}

TEST(RunLogged, StopEndsAPoliteToolWithTerm) {
    TempDir dir;
    // With exec the sleep takes over the shell's pid, so the pid in the file is that of the
    // process which receives SIGTERM.
    write_script(dir / "tool", "echo $$ > " + (dir / "tool.pid") + "\nexec sleep 60");
    std::stop_source stop;
    std::jthread stopper([&] {
        read_pid(dir / "tool.pid");
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_logged({dir / "tool"}, STDERR_FILENO, stop.get_token());
    // Left alone, the tool would sleep a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s)
        << "the stop waited for the tool instead of ending it";
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.signal, SIGTERM);
}

// A line end closes its line and does not open another: "a\n" is one line, "\r\r" is two empty
// ones, and empty text has none.
TEST(Text, SplitsAtEveryKindOfLineEnd) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\r\r", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(last_lines("1\n2\r3\r\n4", 2), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(last_lines("1\n2\n", 10), (std::vector<std::string>{"1", "2"}));
    // Skips the blank lines at the end, then trims the spaces around the line it finds.
    EXPECT_EQ(last_nonblank_line("first\n  why it failed \n\n \r\n"), "why it failed");
    EXPECT_EQ(last_nonblank_line(" \n"), "");
}

// A name in a line for people: what would end the line, move the cursor or show as "�" is
// escaped; everything else, other scripts' letters too, stays.
TEST(Text, PrintableKeepsANameOnItsLine) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"clip 1.mp4", "clip 1.mp4"},
        {"new\nline.mp4", "new\\nline.mp4"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"\x1b[2Jx", "\\x1b[2Jx"},
        {"caf\xe9.mp4", "caf\\xe9.mp4"},
        {"\xe6\x98\xa0\xe6\x98", "\xe6\x98\xa0\\xe6\\x98"},  // a whole letter, a cut one
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << testing::PrintToString(c.text);
    }
}

TEST(Text, TellsValidUtf8) {
    // The second literal is split before its "e" because a hex escape takes every hex digit that
    // follows; unsplit, the letter would become part of the escape.
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(
        is_valid_utf8("Gr\xc3\xbc\xc3\x9f"
                      "e \xe2\x82\xac \xf0\x9f\x8e\xac"));
    // In turn: a byte UTF-8 never uses, a sequence cut short, an overlong form of "/", a
    // surrogate, and a Latin-1 letter.
    for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "caf\xe9"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
    }
}

TEST(Text, ReplacesWhatIsNotUtf8) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"caf\xe9 ok", "caf\uFFFD ok"},
        {"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xac", "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xac"},
        // A sequence cut short, an overlong slash, a surrogate: one mark per byte.
        {"\xe2\x82", "\uFFFD\uFFFD"},
        {"\xc0\xaf/", "\uFFFD\uFFFD/"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_invalid_utf8(c.text), c.shown) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace vc
