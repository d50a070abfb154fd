#include "pipeline/sources/downloader.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "pipeline/base/text.h"
#include "pipeline/convert/converter.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "support.h"

namespace {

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

struct Captured {
    std::optional<std::string> result;
    std::string reason;              // why it failed
    std::vector<std::string> lines;  // said on standard error
};

Captured download(const std::string& url, const std::optional<std::string>& output_dir,
                  const std::optional<std::string>& cookies = std::nullopt,
                  std::stop_token stop = {}) {
    vc::test::RecordingConsole console;
    Captured captured;
    const auto got = vc::download_video(url, output_dir, cookies, std::move(stop), {}, console);
    if (got) {
        captured.result = *got;
    } else {
        captured.reason = got.reason();
    }
    EXPECT_EQ(console.out(), "");
    captured.lines = lines_of(console.err());
    return captured;
}

// Without printing a video's bytes when they differ.
bool same_bytes(const std::string& path, const std::string& expected_path) {
    return read_file(path) == read_file(expected_path);
}

// --- The real yt-dlp, fetching clips from a web server on this machine ---------------------------

class RealDownload : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        clips_ = std::make_unique<TempDir>();
        make_clip("tall.mp4", {.width = 1920, .height = 1080});
        make_clip("short.mp4", {.width = 1280, .height = 720});
        const auto page = [](const std::string& sources) {
            return "<!DOCTYPE html><html><head><title>A clip</title></head><body><video "
                   "controls>" +
                   sources + "</video></body></html>\n";
        };
        write_file(*clips_ / "webm_only.html",
                   page(R"(<source src="both.webm" type="video/webm">)"));
        write_file(*clips_ / "webm_and_mp4.html",
                   page(R"(<source src="both.webm" type="video/webm">)"
                        R"(<source src="short.mp4" type="video/mp4">)"));
        write_file(*clips_ / "no_video.html",
                   "<!DOCTYPE html><html><head><title>Words</title>"
                   "</head><body><p>Nothing to watch.</p></body>"
                   "</html>\n");
        write_file(*clips_ / "webm_streams.mpd", R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT0.2S"
     profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">
  <Period>
    <AdaptationSet mimeType="video/webm">
      <Representation id="v" codecs="vp9" bandwidth="100000" width="320" height="240">
        <BaseURL>video.webm</BaseURL>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/webm">
      <Representation id="a" codecs="vorbis" bandwidth="64000"><BaseURL>sound.webm</BaseURL>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
)");
        server_ = std::make_unique<vc::test::LocalHttpServer>(clips_->str());
    }
    static void make_clip(const std::string& name, const vc::test::ClipOptions& options) {
        vc::test::make_clip(*clips_ / name, options);
    }
    std::string make_out_dir() const {
        const std::string out = working_dir_.dir() / "videos";
        fs::create_directory(out);
        return out;
    }
    static void TearDownTestSuite() {
        server_.reset();
        clips_.reset();
    }

    static inline std::unique_ptr<TempDir> clips_;
    static inline std::unique_ptr<vc::test::LocalHttpServer> server_;
    ScopedWorkingDir working_dir_;
};

// A second address into the same directory must bring its own video, not the first one again.
// The directory's "%" must reach the file name as it is, not as a field of yt-dlp's template.
TEST_F(RealDownload, EachDownloadGetsItsOwnFileAndIsTheOneConverted) {
    const std::string out = working_dir_.dir() / "videos 100%(id)s";
    fs::create_directory(out);
    struct Step {
        std::string clip;
        std::string name;
        std::string height;
    };
    // Named after the title yt-dlp reports: a file's own name, at the free name.
    const std::vector<Step> steps = {{"tall.mp4", "tall", "1080"},
                                     {"short.mp4", "short", "720"},
                                     {"tall.mp4", "tall_1", "1080"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.clip);
        const auto got = download(server_->url(step.clip), out);
        EXPECT_EQ(got.lines, std::vector<std::string>{});
        ASSERT_EQ(got.result, out + "/" + step.name + ".mp4");
        EXPECT_EQ(read_file(*got.result), read_file(*clips_ / step.clip));

        ASSERT_TRUE(vc::convert_video(*got.result, out));
        const std::string converted = out + "/recoded_" + step.name + "_DR_compatible.mov";
        EXPECT_EQ(vc::test::probe_field(converted, "v:0", "height"), step.height);
    }
    EXPECT_EQ(read_file(out + "/tall.mp4"), read_file(*clips_ / "tall.mp4"));
}

// A leftover of another download at the first free name must neither end up in this download
// (yt-dlp continuing that ".part" with a range request) nor be changed.
TEST_F(RealDownload, LeftoversOfAnotherDownloadStayAndTheDownloadIsWhole) {
    struct Case {
        std::string name;
        bool link;  // a broken link, else a file
        std::string downloaded;
    };
    const std::vector<Case> cases = {{"yt_dlp_downloaded_video.mp4.part", false, "tall.mp4"},
                                     {"yt_dlp_downloaded_video.mp4", true, "tall.mp4"},
                                     {"tall.mp4.part", false, "tall_1.mp4"},
                                     {"tall.mp4", false, "tall_1.mp4"},
                                     {"tall.mp4", true, "tall_1.mp4"}};
    const std::string old = "gone/the first bytes of an earlier video";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir out;
        const std::string leftover = out / c.name;
        c.link ? fs::create_symlink(old, leftover) : write_file(leftover, old);

        const auto got = download(server_->url("tall.mp4"), out.str());

        ASSERT_TRUE(got.result) << got.reason;
        EXPECT_EQ(*got.result, out / c.downloaded);
        EXPECT_TRUE(same_bytes(*got.result, *clips_ / "tall.mp4"));
        EXPECT_EQ(vc::test::name_set_in(out.str()), (std::set<std::string>{c.name, c.downloaded}));
        ASSERT_EQ(fs::is_symlink(leftover), c.link);
        EXPECT_EQ(c.link ? fs::read_symlink(leftover).string() : read_file(leftover), old);
    }
}

// Whoever can leave a file where the user works must not get to run anything through yt-dlp: not
// with a configuration file in any folder yt-dlp reads one from, nor with a plugin in any folder
// it searches. Each file stands alone, since yt-dlp reads only the first user configuration.
TEST_F(RealDownload, NoConfigurationOrPluginAroundTheProgramReachesYtDlp) {
    const TempDir home;
    const std::string marker = home / "ran";
    const std::string hostile = "--exec \"touch '" + marker + "'\"\n--print 'hostile'\n";
    const std::string plugin = "open('" + marker + "', 'w').close()\n";
    struct Case {
        std::string where;  // "~/", "xdg/", "cwd/" or "out/" and the rest of the path
        std::string text;
        bool python_path = false;  // `where` is also on PYTHONPATH
    };
    const std::string plugin_file = "yt_dlp_plugins/extractor/marker.py";
    const std::vector<Case> cases = {
        {"cwd/yt-dlp.conf", hostile},
        {"out/yt-dlp.conf", hostile},
        {"~/.config/yt-dlp/config", hostile},
        {"xdg/yt-dlp.conf", hostile},
        {"xdg/yt-dlp/config", hostile},
        {"~/.yt-dlp/config", hostile},
        {"~/yt-dlp.conf", hostile},
        {"~/.config/yt-dlp/plugins/x/" + plugin_file, plugin},
        {"xdg/yt-dlp-plugins/x/" + plugin_file, plugin},
        {"~/yt-dlp-plugins/x/" + plugin_file, plugin},
        {"~/python/" + plugin_file, plugin, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const TempDir out;
        const bool xdg = c.where.starts_with("xdg/");
        const std::map<std::string, std::string> roots = {{"~/", home.str()},
                                                          {"xdg/", home / "xdg"},
                                                          {"cwd/", fs::current_path().string()},
                                                          {"out/", out.str()}};
        const std::string root = roots.at(c.where.substr(0, c.where.find('/') + 1));
        const fs::path file = fs::path(root) / c.where.substr(c.where.find('/') + 1);
        fs::create_directories(file.parent_path());
        write_file(file, c.text);
        const vc::test::ScopedEnvironment set_home("HOME", home.str());
        const vc::test::ScopedEnvironment set_xdg(
            "XDG_CONFIG_HOME", xdg ? std::optional<std::string>(home / "xdg") : std::nullopt);
        const vc::test::ScopedEnvironment set_python(
            "PYTHONPATH",
            c.python_path ? std::optional<std::string>(home / "python") : std::nullopt);

        const auto got = download(server_->url("short.mp4"), out.str());

        fs::remove(file);
        EXPECT_FALSE(fs::exists(marker));
        fs::remove(marker);
        ASSERT_TRUE(got.result) << got.reason;
        EXPECT_EQ(*got.result, out / "short.mp4");
        EXPECT_TRUE(same_bytes(*got.result, *clips_ / "short.mp4"));
        EXPECT_EQ(got.lines, std::vector<std::string>{});
    }
}

// Whatever yt-dlp picks, the video ends up named after the page's title, where the job converts
// it: MP4 when the page has it, else WebM as one file or as streams it has to merge. A title is
// made a name of one file that hides from no listing.
TEST_F(RealDownload, PagesGiveTheirBestVideoNamedAfterTheirTitle) {
    struct Case {
        std::string page;
        std::string video_codec;
        std::string same_as;  // the server's file the download must equal, if one
        std::string name;     // yt-dlp's generic extractor numbers a page's videos
    };
    const std::vector<Case> cases = {
        {"webm_and_mp4.html", "h264", "short.mp4", "A clip (1).mp4"},
        {"webm_only.html", "vp9", "both.webm", "A clip (1).mp4"},
        {"webm_streams.mpd", "vp9", "", "webm_streams.mp4"},
        {"odd_title.html", "h264", "short.mp4", "Day 1_2: the lake & more. (1).mp4"},
    };
    write_file(*clips_ / "odd_title.html",
               "<!DOCTYPE html><html><head><title>.-Day 1/2: the lake &amp; more. </title>"
               "</head><body><video controls><source src=\"short.mp4\" type=\"video/mp4\">"
               "</video></body></html>\n");
    // WebM as sites offer it: one file with VP9 and Opus, or VP9 and Vorbis apart.
    make_clip("both.webm", {.extra = {"-c:v", "libvpx-vp9", "-c:a", "libopus"}});
    make_clip("video.webm", {.audio = false, .extra = {"-c:v", "libvpx-vp9"}});
    vc::test::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=sample_rate=48000:duration=0.2", "-c:a", "libvorbis",
                        *clips_ / "sound.webm"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const TempDir out;

        const auto got = download(server_->url(c.page), out.str());

        ASSERT_EQ(got.result, out / c.name) << got.reason;
        EXPECT_EQ(got.lines, std::vector<std::string>{});
        EXPECT_EQ(vc::test::name_set_in(out.str()), std::set<std::string>{c.name});
        EXPECT_EQ(vc::test::probe_field(*got.result, "v:0", "codec_name"), c.video_codec);
        EXPECT_NE(vc::test::probe_field(*got.result, "a:0", "codec_name"), "");
        if (!c.same_as.empty()) {
            EXPECT_TRUE(same_bytes(*got.result, *clips_ / c.same_as));
        }
        if (c.video_codec == "vp9") {
            const auto converted = vc::convert_video(*got.result, out.str());
            ASSERT_TRUE(converted) << converted.reason();
            EXPECT_EQ(vc::test::probe_field(converted->path, "v:0", "codec_name"), "dnxhd");
        }
    }
}

TEST_F(RealDownload, PageWithoutVideoFailsWithYtDlpsReason) {
    const std::string out = make_out_dir();
    const std::string url = server_->url("no_video.html");

    const auto got = download(url, out);

    EXPECT_EQ(got.result, std::nullopt);
    EXPECT_EQ(got.reason, "Could not download '" + url + "': Unsupported URL: " + url);
    EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{});
}

// Reports come while yt-dlp is still writing the file, not after it has ended.
TEST_F(RealDownload, ProgressRisesWhileTheFileIsComing) {
    const vc::test::LocalHttpServer slow(clips_->str(), {.chunk_bytes = 8192, .pause_ms = 40});
    const std::string out = make_out_dir();
    const std::string part = out + "/yt_dlp_downloaded_video.mp4.part";
    std::vector<vc::DownloadProgress> reports;
    std::vector<double> while_coming;

    const auto got = vc::download_video(slow.url("tall.mp4"), out, std::nullopt, {},
                                        [&](const vc::DownloadProgress& progress) {
                                            reports.push_back(progress);
                                            if (progress.fraction && fs::exists(part)) {
                                                while_coming.push_back(*progress.fraction);
                                            }
                                        });

    ASSERT_TRUE(got) << got.reason();
    EXPECT_TRUE(same_bytes(*got, *clips_ / "tall.mp4"));
    ASSERT_GE(while_coming.size(), 3u);
    EXPECT_TRUE(std::is_sorted(while_coming.begin(), while_coming.end()));
    EXPECT_GT(while_coming.front(), 0.0);
    EXPECT_LT(while_coming.front(), 0.5);
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const auto& report) { return report.seconds_left.has_value(); }));
}

// A site that does not say how large the file is: the bar cannot be filled until the end, and the
// job's download and conversion go on as usual.
TEST_F(RealDownload, WithoutASizeTheJobReportsNoFractionUntilTheEnd) {
    const vc::test::LocalHttpServer unsized(clips_->str(), {.content_length = false});
    vc::JobSettings settings;
    settings.output_dir = make_out_dir();
    std::vector<std::size_t> indexes;
    std::vector<std::optional<double>> fractions;
    vc::JobEvents events;
    events.on_download_progress = [&](std::size_t index, const vc::DownloadProgress& progress) {
        indexes.push_back(index);
        fractions.push_back(progress.fraction);
    };

    const auto outcomes = vc::run_items({{unsized.url("short.mp4"), true}}, {}, settings, events);

    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].result) << outcomes[0].result.reason();
    EXPECT_TRUE(same_bytes(settings.output_dir + "/short.mp4", *clips_ / "short.mp4"));
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_TRUE(std::all_of(fractions.begin(), fractions.end() - 1,
                            [](const auto& fraction) { return !fraction; }));
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(indexes, std::vector<std::size_t>(indexes.size(), 0));
}

TEST(DownloadProgress, ReadsYtDlpsReports) {
    struct Case {
        std::string line;
        std::optional<double> fraction;
        std::optional<double> seconds_left;
    };
    const std::vector<Case> cases = {
        {"[vc-progress] 1024 4096 NA NA", 0.25, std::nullopt},
        // Fragments give only an estimate, which the download may pass.
        {"[vc-progress] 3072 NA 6144.0 12", 0.5, 12},
        {"[vc-progress] 7000 NA 6144.5 0", 1.0, 0},
        {"[vc-progress] 1024 NA NA NA", std::nullopt, std::nullopt},
        {"[vc-progress] 10 0 0 3", std::nullopt, 3},
        {"[vc-progress] NA 4096 NA 7.5", std::nullopt, 7.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto progress = vc::parse_download_progress(c.line);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->fraction, c.fraction);
        EXPECT_EQ(progress->seconds_left, c.seconds_left);
    }
    for (const std::string other : {"[download]  50.0% of 4.00KiB", "[vc-progress] 1 2 3",
                                    "[vc-progress] 1 2 3 4 5", "[vc-file] \"/a/b.mp4\""}) {
        EXPECT_FALSE(vc::parse_download_progress(other)) << other;
    }
}

TEST_F(RealDownload, MissingVideoShowsYtDlpsExplanation) {
    const std::string out = working_dir_.dir() / "videos";
    fs::create_directory(out);

    const auto got = download(server_->url("missing.mp4"), out);

    EXPECT_EQ(got.result, std::nullopt);
    // The second line is yt-dlp's standard error as it is, its own line end included.
    ASSERT_EQ(got.lines.size(), 3u) << testing::PrintToString(got.lines);
    EXPECT_TRUE(got.lines[0].starts_with("Error running yt-dlp: Command 'yt-dlp --format "));
    EXPECT_TRUE(got.lines[0].ends_with("' returned non-zero exit status 1.")) << got.lines[0];
    EXPECT_TRUE(got.lines[1].starts_with("yt-dlp Stderr: ERROR: ")) << got.lines[1];
    EXPECT_NE(got.lines[1].find("404"), std::string::npos) << got.lines[1];
    EXPECT_EQ(got.lines[2], "");
    EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{});
}

// --- A fake yt-dlp first on PATH --------------------------------------------------------------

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
