// The download with the real yt-dlp, fetching clips and pages from a web server on this machine,
// and the reading of yt-dlp's progress reports.
#include "pipeline/sources/downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "downloader_fixture.h"
#include "http_server.h"
#include "pipeline/base/text.h"
#include "pipeline/convert/converter.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "support.h"

namespace {

using namespace download_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vc::test::read_file;
using vc::test::ScopedWorkingDir;
using vc::test::TempDir;
using vc::test::write_file;

// Without printing a video's bytes when they differ.
bool same_bytes(const std::string& path, const std::string& expected_path) {
    return read_file(path) == read_file(expected_path);
}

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

}  // namespace
