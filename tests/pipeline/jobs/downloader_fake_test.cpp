// The download with a fake yt-dlp first on PATH: the command it is given, the environment it runs
// in, and failures and stops that the real one cannot be made to show on cue.
#include "pipeline/sources/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "downloader_fixture.h"
#include "support.h"

namespace {

using namespace download_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vc::test::lines_of;
using vc::test::read_file;
using vc::test::ScopedWorkingDir;
using vc::test::TempDir;
using vc::test::write_file;

const std::string FORMAT =
    "bestvideo[ext!=webm]+bestaudio[ext!=webm]/best[ext!=webm]/bestvideo+bestaudio/best";
const std::string PROGRESS_TEMPLATE =
    "download:[vc-progress] %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.total_bytes_estimate)s %(progress.eta)s";
const std::string FILE_TEMPLATE = "after_move:[vc-file] %(filepath)j";
const std::string TITLE_TEMPLATE = "after_move:[vc-title] %(title)j";
const std::string ADDRESS = "https://video.example/watch?v=abc";

// Sets PATH for the object's lifetime; posix_spawnp searches the PATH of the moment.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) {
            previous_ = old;
        }
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (previous_) {
            ::setenv("PATH", previous_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    std::optional<std::string> previous_;
};

class FakeDownload : public testing::Test {
  protected:
    // Installs a yt-dlp that records its arguments, one a line, finds the "--output" value in
    // $out and then runs `body`.
    void install(const std::string& body) {
        const std::string record_arguments =
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv_file_ + "'\n";
        const std::string find_output = R"(out= prev=
for a in "$@"; do [ "$prev" = --output ] && out=$a; prev=$a; done
)";
        vc::test::write_script(bin_ / "yt-dlp", record_arguments + find_output + body);
    }
    std::vector<std::string> recorded_argv() const { return lines_of(read_file(argv_file_)); }
    bool started() const { return fs::exists(argv_file_); }

    ScopedWorkingDir working_dir_;
    TempDir bin_;
    std::string argv_file_ = bin_ / "argv";
    ScopedPath path_{bin_.str() + ":" + std::getenv("PATH")};
};

TEST_F(FakeDownload, CommandNamesTargetAddressAndCookies) {
    install(": > \"$out\"");
    fs::create_directory("out");
    fs::create_directory("-dl");
    struct Case {
        std::optional<std::string> dir;
        std::optional<std::string> cookies;
        std::string target;      // relative to the working directory
        std::string output_arg;  // as yt-dlp gets it
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "yt_dlp_downloaded_video.mp4", "", {}},
        {"out", "none", "out/yt_dlp_downloaded_video.mp4", "out/yt_dlp_downloaded_video.mp4", {}},
        {"out", "", "out/yt_dlp_downloaded_video_1.mp4", "out/yt_dlp_downloaded_video_1.mp4", {}},
        {"-dl",
         "firefox:/profiles/x",
         "-dl/yt_dlp_downloaded_video.mp4",
         "./-dl/yt_dlp_downloaded_video.mp4",
         {"--cookies-from-browser", "firefox:/profiles/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.cookies.value_or("(no cookies)"));
        // Without a directory the download goes into the working directory, named absolutely.
        const std::string target = c.dir ? c.target : (fs::current_path() / c.target).string();
        const std::string output_arg = c.dir ? c.output_arg : target;

        const auto got = download(ADDRESS, c.dir, c.cookies);

        EXPECT_EQ(got.result, target);
        EXPECT_EQ(got.lines, std::vector<std::string>{});
        std::vector<std::string> expected = {"--format",        FORMAT,
                                             "--output",        output_arg,
                                             "--no-playlist",   "--quiet",
                                             "--no-warnings",   "--progress",
                                             "--newline",       "--progress-template",
                                             PROGRESS_TEMPLATE, "--print",
                                             FILE_TEMPLATE,     "--print",
                                             TITLE_TEMPLATE,    ADDRESS,
                                             "--ignore-config", "--no-cache-dir"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(recorded_argv(), expected);
    }
}

// yt-dlp gets a private home of its own, so a browser's cookies reach it as the path of the
// browser's folder in the user's real home, and nothing of Python's or ffmpeg's settings remains.
TEST_F(FakeDownload, CookiesComeFromTheRealHomeAndTheRestOfTheEnvironmentIsYtDlpsOwn) {
    const std::string environment_file = bin_ / "environment";
    install("env > '" + environment_file + "'; : > \"$out\"");
    const TempDir home;
    const std::string xdg = home / "xdg";
    fs::create_directories(home / "snap/firefox/common/.mozilla/firefox");
    using vc::test::ScopedEnvironment;
    const ScopedEnvironment set_home("HOME", home.str());
    const ScopedEnvironment set_xdg("XDG_CONFIG_HOME", xdg);
    const ScopedEnvironment set_python("PYTHONPATH", home / "python");
    const ScopedEnvironment set_report("FFREPORT", "file=" + home / "report.log");
    const ScopedEnvironment set_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus");
    struct Case {
        std::string choice;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"chrome", "chrome:" + xdg + "/google-chrome"},
        {"Chromium:Profile 1", "chromium:" + xdg + "/chromium/Profile 1"},
        {"brave+gnomekeyring:Default",
         "brave+gnomekeyring:" + xdg + "/BraveSoftware/Brave-Browser/Default"},
        {"opera:Other", "opera:" + xdg + "/opera"},
        // The first of Firefox's folders that exists: here only the snap's.
        {"firefox", "firefox:" + home / "snap/firefox/common/.mozilla/firefox"},
        {"firefox:~/profiles/mine::Work", "firefox:" + home / "profiles/mine" + "::Work"},
        {"firefox:/profiles/x", "firefox:/profiles/x"},
        {"safari", "safari"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        const auto got = download(ADDRESS, ".", c.choice);
        ASSERT_TRUE(got.result) << got.reason;
        const auto argv = recorded_argv();
        ASSERT_GE(argv.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
                  (std::vector<std::string>{"--cookies-from-browser", c.argument}));
    }

    std::map<std::string, std::string> environment;
    for (const auto& line : lines_of(read_file(environment_file))) {
        environment[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    const std::string own_home = environment["HOME"];
    EXPECT_NE(own_home, home.str());
    EXPECT_FALSE(own_home.empty() || fs::exists(own_home)) << own_home;
    EXPECT_TRUE(environment["XDG_CONFIG_HOME"].starts_with(own_home + "/"));
    EXPECT_TRUE(environment["XDG_CACHE_HOME"].starts_with(own_home + "/"));
    // A yt-dlp of `pip install --user` is still found in the real home.
    EXPECT_EQ(environment["PYTHONUSERBASE"], home / ".local");
    EXPECT_EQ(environment["YTDLP_NO_PLUGINS"], "1");
    EXPECT_EQ(environment["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/run/user/1/bus");
    EXPECT_FALSE(environment.contains("PYTHONPATH"));
    EXPECT_FALSE(environment.contains("FFREPORT"));
}

// Whatever yt-dlp leaves on the way to a name takes that name: it would otherwise continue those
// files, take them as pieces of this download or call it already downloaded.
TEST_F(FakeDownload, LeftoversOfAnotherDownloadTakeTheirName) {
    install(": > \"$out\"");
    struct Case {
        std::set<std::string> standing;
        std::string target;
    };
    const std::vector<Case> cases = {
        {{"yt_dlp_downloaded_video.mp4.part"}, "yt_dlp_downloaded_video_1.mp4"},
        {{"yt_dlp_downloaded_video.mp4.ytdl"}, "yt_dlp_downloaded_video_1.mp4"},
        {{"yt_dlp_downloaded_video.mp4.part-Frag3"}, "yt_dlp_downloaded_video_1.mp4"},
        {{"yt_dlp_downloaded_video.f137.mp4.part"}, "yt_dlp_downloaded_video_1.mp4"},
        {{"yt_dlp_downloaded_video.temp.mp4"}, "yt_dlp_downloaded_video_1.mp4"},
        {{"yt_dlp_downloaded_video.mp4.webm"}, "yt_dlp_downloaded_video_1.mp4"},
        {{"yt_dlp_downloaded_video.mp4", "yt_dlp_downloaded_video_1.f251.webm"},
         "yt_dlp_downloaded_video_2.mp4"},
        // Leftovers of other names leave this one free.
        {{"yt_dlp_downloaded_video_1.mp4.part", "yt_dlp_downloaded_video_10.mp4"},
         "yt_dlp_downloaded_video.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.standing.begin());
        const TempDir out;
        for (const auto& name : c.standing) {
            write_file(out / name, "left");
        }

        const auto got = download(ADDRESS, out.str());

        EXPECT_EQ(got.result, out / c.target);
        auto expected = c.standing;
        expected.insert(c.target);
        EXPECT_EQ(vc::test::name_set_in(out.str()), expected);
        for (const auto& name : c.standing) {
            EXPECT_EQ(read_file(out / name), "left") << name;
        }
    }
}

TEST_F(FakeDownload, BadAddressOrDirectoryStartsNothing) {
    install(": > \"$out\"");
    write_file("a_file", "");
    struct Case {
        std::string url;
        std::string dir;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"-o", ".", "Error: The address '-o' is not a web address."},
        {"--exec=rm -rf x", ".", "Error: The address '--exec=rm -rf x' is not a web address."},
        {ADDRESS, "missing",
         "Error: Output directory 'missing' for download does not exist or is not a directory."},
        {ADDRESS, "a_file",
         "Error: Output directory 'a_file' for download does not exist or is not a directory."},
        {ADDRESS, "",
         "Error: Output directory '' for download does not exist or is not a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " into '" + c.dir + "'");
        const auto got = download(c.url, c.dir);
        EXPECT_EQ(got.result, std::nullopt);
        EXPECT_EQ(got.lines, std::vector<std::string>{c.line});
        EXPECT_FALSE(started());
    }
}

TEST_F(FakeDownload, FailuresPrintTheirLines) {
    const std::string words = "yt-dlp --format " + FORMAT +
                              " --output ./yt_dlp_downloaded_video.mp4 --no-playlist --quiet "
                              "--no-warnings --progress --newline --progress-template \"" +
                              PROGRESS_TEMPLATE + "\" --print \"" + FILE_TEMPLATE +
                              "\" --print \"" + TITLE_TEMPLATE + "\" " + ADDRESS +
                              " --ignore-config --no-cache-dir";
    const std::string command = "Command '" + words + "'";
    struct Case {
        std::string body;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"echo 'ERROR: Unsupported URL' >&2; exit 3",
         {"Error running yt-dlp: " + command + " returned non-zero exit status 3.",
          "yt-dlp Stderr: ERROR: Unsupported URL", ""}},
        {"kill -KILL $$",
         {"Error running yt-dlp: " + command + " was killed by signal 9 (SIGKILL).",
          "yt-dlp Stderr: "}},
        // Undecodable output counts even when the download itself succeeded.
        {": > \"$out\"; printf 'caf\\351\\n' >&2",
         {"An unexpected error occurred during download: The output of '" + words +
          "' is not valid UTF-8 text."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        install(c.body);
        const auto got = download(ADDRESS, ".");
        EXPECT_EQ(got.result, std::nullopt);
        EXPECT_EQ(got.lines, c.lines);
    }
}

// The reason is the line of yt-dlp's that explains, never a bare "ERROR:" and never cut at a colon.
TEST_F(FakeDownload, ReasonIsTheLineThatExplains) {
    const std::string prefix = "Could not download '" + ADDRESS + "': ";
    const struct {
        std::string err;
        std::string reason;
    } cases[] = {
        // yt-dlp 2023.03.04 on a connection cut mid-download.
        {"ERROR: \r[download] Got error: Downloaded 9737528 bytes, expected 19475057 bytes. "
         "Giving up after 10 retries\n",
         "Downloaded 9737528 bytes, expected 19475057 bytes. Giving up after 10 retries"},
        {"WARNING: slow\nERROR: [generic] Unsupported URL: x; please report this issue on ...\n",
         "[generic] Unsupported URL: x"},
        {"ERROR: first\nERROR: second\n", "second"},
        {"Traceback\nValueError: bad\n", "ValueError: bad"},
        {"ERROR:\n", "Command '"},  // nothing explains: how it ended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        vc::test::write_file(bin_ / "err", c.err);
        install("cat '" + bin_ / "err" + "' >&2; exit 1");
        const auto got = download(ADDRESS, ".");
        EXPECT_TRUE(got.reason.starts_with(prefix + c.reason)) << got.reason;
        EXPECT_FALSE(got.reason.ends_with(":") || got.reason.ends_with(": ")) << got.reason;
    }
}

TEST_F(FakeDownload, NotFoundOnPath) {
    const ScopedPath only_empty_dir(bin_.str());
    const auto got = download(ADDRESS, ".");
    EXPECT_EQ(got.result, std::nullopt);
    EXPECT_EQ(got.lines, std::vector<std::string>{
                             "Error: yt-dlp not found. Please ensure yt-dlp is installed and in "
                             "your PATH."});
}

// Takes five seconds by design: five checks one second apart.
TEST_F(FakeDownload, SuccessWithoutFileIsCheckedFiveTimes) {
    install("exit 0");
    const auto started_at = std::chrono::steady_clock::now();
    const auto got = download(ADDRESS, ".");
    const auto elapsed = std::chrono::steady_clock::now() - started_at;

    EXPECT_EQ(got.result, std::nullopt);
    EXPECT_EQ(got.lines, std::vector<std::string>{"Error: Downloaded file not found at expected "
                                                  "path after 5 retries: "
                                                  "./yt_dlp_downloaded_video.mp4"});
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 8s);
}

TEST_F(FakeDownload, StopEndsDownloadPromptlyAndRemovesOnlyItsPartialFiles) {
    // The download writes what yt-dlp writes on the way, records its pid and its child's, and
    // waits; in the second case it ends without leaving the file, so the stop comes during the
    // checks for it.
    const std::string partials =
        "echo new >> \"$out.part\"; : > \"$out.part-Frag1\"; : > \"$out.ytdl\"; "
        ": > \"${out%.mp4}.f137.mp4.part\"; : > \"${out%.mp4}.f251.m4a\"; : > "
        "\"${out%.mp4}.temp.mp4\"\n";
    struct Case {
        std::string body;
        std::string line;
    };
    const std::vector<Case> cases = {
        {partials + "sleep 30 &\necho $$ $! > pids.tmp && mv pids.tmp pids\nwait",
         "Download stopped; removed its partial files."},
        {"echo $$ > pids.tmp && mv pids.tmp pids", "Download stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const TempDir out;
        // Files of the user's that look like a download's, from before this one.
        write_file(out / "yt_dlp_downloaded_video.mp4", "earlier video");
        write_file(out / "yt_dlp_downloaded_video_1.mp4.part", "earlier partial\n");
        write_file(out / "yt_dlp_downloaded_video_1.mp4.txt", "notes");
        const auto before = vc::test::name_set_in(out.str());
        install(c.body);
        fs::remove("pids");

        std::stop_source stop;
        Captured got{"not returned", {}};
        std::jthread downloading([&] { got = download(ADDRESS, out.str(), {}, stop.get_token()); });
        ASSERT_TRUE(vc::test::wait_until([] { return fs::exists("pids"); }, 60s))
            << "the fake yt-dlp never started";
        if (c.line == "Download stopped.") {
            // The stop must come during the checks, once yt-dlp has ended and the download has
            // reaped it: its process is gone from /proc then, not even a zombie.
            pid_t fake = 0;
            std::istringstream(read_file("pids")) >> fake;
            const std::string entry = "/proc/" + std::to_string(fake);
            ASSERT_TRUE(vc::test::wait_until([&] { return !fs::exists(entry); }, 60s))
                << "the fake yt-dlp " << fake << " was never reaped";
        }
        const auto asked_at = std::chrono::steady_clock::now();
        stop.request_stop();
        downloading.join();

        // The first fake would take 30 s to end by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 20s)
            << "the stop waited for the download instead of ending it";
        EXPECT_EQ(got.result, std::nullopt);
        EXPECT_EQ(got.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(vc::test::name_set_in(out.str()), before);
        EXPECT_EQ(read_file(out / "yt_dlp_downloaded_video_1.mp4.part"), "earlier partial\n");
        std::istringstream pids(read_file("pids"));
        for (pid_t pid; pids >> pid;) {
            // A killed process takes a moment to die.
            EXPECT_TRUE(vc::test::process_ends_within(pid, 30)) << pid << " is still running";
        }
    }
}

}  // namespace
