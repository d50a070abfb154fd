// Proxies: written by the same ffmpeg run as their editing copy, read back from the files, kept
// only together with it, and never taken for sources when their folder is read again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "pipeline/convert/converter.h"
#include "pipeline/edit/proxy.h"
#include "pipeline/sources/inputs.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::options_for;
using test::run_tool;
using Args = std::vector<std::string>;

// With `csv=p=0` ffprobe leaves out the section name and prints one line for each stream the
// selector matches, so "a" on a file with two sound tracks gives two lines. `ReadBackFromTheFiles`
// counts those lines.
std::string field(const std::string& path, const std::string& selector,
                  const std::string& entries) {
    return test::strip_line(run_tool({"ffprobe", "-v", "error", "-select_streams", selector,
                                      "-show_entries", entries, "-of", "csv=p=0", path}));
}

std::string format_tag(const std::string& path, const std::string& tag) {
    return test::strip_line(run_tool(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags=" + tag, "-of", "csv=p=0", path}));
}

// Asks the decoded frame itself, not the stream's header, whether it is interlaced. The interval
// `%+#1` stops ffprobe after one packet, so the answer is a single "0" or "1" and not one line per
// frame.
std::string first_frame_interlaced(const std::string& path) {
    return test::strip_line(
        run_tool({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1",
                  "-show_entries", "frame=interlaced_frame", "-of", "csv=p=0", path}));
}

// Whole seconds only; the fraction is dropped. If stat fails, the test is marked failed but goes
// on, and the zeroed struct makes the result 0.
long modified_seconds(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mtim.tv_sec;
}

class Proxy : public testing::Test {
  protected:
    void SetUp() override { fs::create_directory(out_); }

    // A source of `size` at 25 fps for 0.2 s with `tracks` sound tracks, made with `extra`.
    std::string make_source(const std::string& size, int tracks, const Args& extra) {
        // The stem matters: the outputs are named after it, and `FolderOfOutputsReadAgain` expects
        // `clip_DR_compatible` names.
        const std::string path = cwd_.dir() / "clip.mov";
        Args command = {"ffmpeg", "-nostdin", "-v",
                        "error",  "-y",       "-f",
                        "lavfi",  "-i",       "testsrc2=size=" + size + ":rate=25:duration=0.2"};
        // Each track is an input of its own with its own pitch: 440 Hz, then 660 Hz.
        for (int i = 0; i < tracks; ++i) {
            command.insert(command.end(),
                           {"-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(440 + 220 * i) + ":duration=0.2"});
        }
        // Runs to `tracks` inclusive because input 0 is the picture and the sounds follow it: two
        // tracks give `-map 0 -map 1 -map 2`. Without the maps ffmpeg would pick just one sound
        // stream.
        for (int i = 0; i <= tracks; ++i) {
            command.insert(command.end(), {"-map", std::to_string(i)});
        }
        command.insert(
            command.end(),
            {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-metadata", "creation_time=2026-06-01T10:11:12Z", "-metadata", "comment=A7S III"});
        // ffmpeg applies output options to the next file named, so `extra` has to come before the
        // path. Coming after the defaults, it can also override them.
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back(path);
        run_tool(command);
        return path;
    }

    Result<ConvertedFile> convert(const std::string& source, ProxySize size,
                                  std::string* err = nullptr) {
        // Starts as a failure because the result is assigned inside the callback, which is where
        // the console to convert with is available.
        Result<ConvertedFile> converted = Failure{};
        const auto console = capture_console([&](Console& sink) {
            ConvertOptions options = options_for(sink);
            options.proxy = size;
            converted = convert_video(source, out_, options);
        });
        // Handed over on success as well as on failure, so a caller can print it with its own
        // assertion.
        if (err) {
            *err = console.err;
        }
        return converted;
    }

    // Must stay declared before `out_`, whose initializer calls `cwd_.dir()`: members are
    // initialized in the order of declaration.
    test::ScopedWorkingDir cwd_;
    std::string out_ = cwd_.dir() / "out";
};

struct PropertiesCase {
    // Becomes the test's name through the generator below, so it must be unique and hold only
    // letters, digits and underscores.
    std::string name;
    std::string source_size;
    ProxySize size;
    int tracks;
    Args extra;               // more options for the source
    std::string proxy_size;   // "width,height"
    bool interlaced = false;  // the source, and so the editing copy
};

// Takes the helpers from `Proxy` and the case from the interface; `Proxy` itself stays without a
// parameter so that the TEST_F tests can use it.
class ProxyProperties : public Proxy, public testing::WithParamInterface<PropertiesCase> {};

TEST_P(ProxyProperties, ReadBackFromTheFiles) {
    const auto& c = GetParam();
    const std::string source = make_source(c.source_size, c.tracks, c.extra);
    std::string err;
    const auto converted = convert(source, c.size, &err);
    ASSERT_TRUE(converted) << converted.reason() << err;

    const std::string& full = converted->path;
    const std::string proxy = out_ + "/Proxy/" + fs::path(full).filename().string();
    EXPECT_EQ(converted->proxy_path, proxy);
    ASSERT_TRUE(fs::exists(proxy));
    EXPECT_EQ(field(proxy, "v", "stream=codec_name,profile,width,height,pix_fmt"),
              "dnxhd,DNXHR LB," + c.proxy_size + ",yuv422p");
    // The proxy is progressive in each case, even where the editing copy keeps its fields.
    EXPECT_EQ(first_frame_interlaced(proxy), "0");
    EXPECT_EQ(first_frame_interlaced(full), c.interlaced ? "1" : "0");
    // Compared with the editing copy and not with fixed values, so the same lines serve the cases
    // with and without a timecode.
    for (const char* entries : {"stream=r_frame_rate,nb_frames", "stream_tags=timecode"}) {
        EXPECT_EQ(field(proxy, "v", entries), field(full, "v", entries)) << entries;
    }
    EXPECT_EQ(field(proxy, "a", "stream=codec_name,channels"),
              field(full, "a", "stream=codec_name,channels"));
    // The comparison above would also pass if both files had lost the same track; this ties the
    // count to the source.
    EXPECT_EQ(test::lines_of(field(proxy, "a", "stream=codec_name")).size(),
              static_cast<std::size_t>(c.tracks));
    for (const char* tag : {"creation_time", "comment"}) {
        EXPECT_EQ(format_tag(proxy, tag), format_tag(full, tag)) << tag;
    }
    EXPECT_EQ(modified_seconds(proxy), modified_seconds(full));
    EXPECT_TRUE(fs::is_empty(out_ + "/Proxy") == false);
}

const Args TIMECODE = {"-timecode", "01:02:03:04"};
// Codes the source as interlaced with the top field first, and marks that order on the stream too.
const Args INTERLACED = {"-flags", "+ildct+ilme", "-x264opts", "tff=1", "-field_order", "tt"};

INSTANTIATE_TEST_SUITE_P(
    Sources, ProxyProperties,
    testing::Values(PropertiesCase{"half_1080p_two_tracks_timecode", "1920x1080", ProxySize::half,
                                   2, TIMECODE, "960,540"},
                    PropertiesCase{
                        "quarter_1080p", "1920x1080", ProxySize::quarter, 1, {}, "480,270"},
                    PropertiesCase{"quarter_4k_timecode", "3840x2160", ProxySize::quarter, 1,
                                   TIMECODE, "960,540"},
                    PropertiesCase{"half_1080i_keeps_fields_in_the_editing_copy", "1920x1080",
                                   ProxySize::half, 1, INTERLACED, "960,540", true}),
    [](const auto& info) { return info.param.name; });

// Half of 1366×766 is 683×383, rounded down to the even 682×382. A quarter of 720×480 would be
// 180×120, narrower than 256, so the half size is expected instead.
TEST(ProxyPlan, SizesAreEvenAndTheTextNamesThem) {
    EXPECT_EQ(proxy_dimensions(1920, 1080, ProxySize::half), std::make_pair(960, 540));
    EXPECT_EQ(proxy_dimensions(3840, 2160, ProxySize::quarter), std::make_pair(960, 540));
    EXPECT_EQ(proxy_dimensions(1366, 766, ProxySize::half), std::make_pair(682, 382));
    // DNxHR's smallest picture is 256×120.
    EXPECT_EQ(proxy_dimensions(720, 480, ProxySize::quarter), std::make_pair(360, 240));
    // Half would be 160 wide, again too narrow, so the full size stays, with the odd 241 lowered
    // to 240.
    EXPECT_EQ(proxy_dimensions(320, 241, ProxySize::half), std::make_pair(320, 240));
    EXPECT_EQ(proxy_path_for("/out/day 1/clip_DR_compatible.mov"),
              "/out/day 1/Proxy/clip_DR_compatible.mov");
}

// The proxy's encode goes wrong while the editing copy's succeeds: neither may be kept.
TEST_F(Proxy, BothOrNothingWhenTheProxyFails) {
    // Made before the loop, while `FFMPEG_PATH` does not yet point at the fake.
    const std::string source = make_source("640x360", 1, {});
    const std::string fake = cwd_.dir() / "ffmpeg";
    // Both scripts run the real ffmpeg found on the PATH. The first loops over its arguments to
    // reach the last one, empties that file and still exits 0; this relies on the proxy being the
    // last output on the command line. The second lets both files be written in full and then
    // exits 1.
    const std::vector<std::pair<std::string, std::string>> endings = {
        // The proxy comes out empty, so only its check can tell.
        {"emptied", "ffmpeg \"$@\" || exit 1\nfor last; do :; done\n: > \"$last\"\n"},
        {"failed", "ffmpeg \"$@\"\necho 'Error while encoding the proxy' >&2\nexit 1\n"},
    };
    for (const auto& [name, body] : endings) {
        SCOPED_TRACE(name);
        test::write_script(fake, "#!/bin/sh\n" + body);
        const test::ScopedEnvironment tool("FFMPEG_PATH", fake);
        std::string err;
        const auto converted = convert(source, ProxySize::half, &err);
        ASSERT_FALSE(converted);
        EXPECT_TRUE(fs::is_empty(out_ + "/Proxy")) << test::names_in(out_ + "/Proxy").size();
        // The empty Proxy folder may stay, but no finished or partial editing copy may lie beside
        // it.
        EXPECT_EQ(test::names_in(out_), std::vector<std::string>{"Proxy"});
        // Only here did ffmpeg report success, so the reason has to come from the check of the
        // proxy.
        if (name == "emptied") {
            EXPECT_NE(converted.reason().find("The proxy failed its check"), std::string::npos)
                << converted.reason();
        }
    }
}

// An output folder read again: the editing copies and every file of a Proxy folder are earlier
// outputs. A proxy left without its editing copy keeps its name from the next one.
TEST_F(Proxy, FolderOfOutputsReadAgain) {
    const std::string source = make_source("640x360", 1, {});
    fs::create_directories(out_ + "/Proxy");
    // Takes the name the next proxy would get first. It is not a video, so only its place and name
    // can mark it as an earlier output.
    test::write_file(out_ + "/Proxy/clip_DR_compatible.mov", "left over");
    // A real clip without an output's name: it must be passed over because of the folder it is in.
    test::make_clip(out_ + "/Proxy/other.mp4");

    const auto converted = convert(source, ProxySize::half);
    ASSERT_TRUE(converted) << converted.reason();
    // The plain name is free in `out_` itself but taken in Proxy, so the editing copy moves on to
    // `_1` too and the pair keeps one name.
    EXPECT_EQ(converted->path, out_ + "/clip_DR_compatible_1.mov");
    EXPECT_EQ(converted->proxy_path, out_ + "/Proxy/clip_DR_compatible_1.mov");
    EXPECT_EQ(test::read_file(out_ + "/Proxy/clip_DR_compatible.mov"), "left over");

    const FolderVideos again = videos_to_convert_under(out_);
    // The streamed `front()` is evaluated only when the expectation fails, that is, when the list
    // has an element.
    EXPECT_TRUE(again.files.empty()) << again.files.front();
    // The new editing copy, its proxy, the left-over file and `other.mp4`. The source lies outside
    // `out_` and is not counted.
    EXPECT_EQ(again.already_converted, 4u);
}

}  // namespace
}  // namespace vc
