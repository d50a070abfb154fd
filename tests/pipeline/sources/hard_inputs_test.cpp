// What users really hand the converter: odd streams, odd containers, broken files and awkward
// paths, each through convert_video and the real ffmpeg. Every case must end in a valid DNxHR file
// or a clear failure line, with the user's files left exactly as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include "http_server.h"
#include "pipeline/base/config.h"
#include "pipeline/convert/converter.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/sources/preview.h"
#include "pipeline/tools/process.h"
#include "pipeline/upload/upload_kind.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::options_for;
using test::probe_field;
using Args = std::vector<std::string>;

// ffmpeg's test sources: a picture and a tone, as long as every source here.
Args picture(const std::string& size, int rate = 10) {
    return {"-f", "lavfi", "-i",
            "testsrc2=size=" + size + ":rate=" + std::to_string(rate) + ":duration=0.3"};
}
Args tone(const std::string& layout = "stereo", int sample_rate = 48000) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:duration=0.3:sample_rate=" + std::to_string(sample_rate) +
                ",aformat=channel_layouts=" + layout};
}
Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Args H264_AAC = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};

// How each source is made: ffmpeg arguments before the output path.
const std::map<std::string, Args>& recipes() {
    static const std::map<std::string, Args> all = {
        {"plain.mp4", picture("320x240") + tone() + H264_AAC},
        // Frames 40, 80 and 120 ms long.
        {"variable_rate.mp4",
         picture("320x240", 25) + tone() +
             Args{"-vf", "setpts='(N*0.04+if(gte(N,4),(N-4)*0.04,0)+if(gte(N,6),(N-6)*0.04,0))/TB'",
                  "-fps_mode", "vfr"} +
             H264_AAC},
        {"hevc_10bit.mkv", picture("320x240") + tone() +
                               Args{"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params",
                                    "log-level=error", "-c:a", "aac"}},
        {"portrait.mp4", picture("1080x1920") + tone() + H264_AAC},
        {"almost_full_hd.mp4", picture("1918x1080") + tone() + H264_AAC},
        // Odd sizes need 4:4:4 H.264; the test source only makes even ones.
        {"odd_size.mkv", picture("1918x1082") + tone() +
                             Args{"-vf", "scale=1917:1081", "-c:v", "libx264", "-pix_fmt",
                                  "yuv444p", "-c:a", "aac"}},
        {"surround.mp4", picture("320x240") + tone("5.1") + H264_AAC},
        {"mono.mp4", picture("320x240") + tone("mono") + H264_AAC},
        {"cd_rate.mp4", picture("320x240") + tone("stereo", 44100) + H264_AAC},
        // Two tracks that ffmpeg can tell apart by their channels.
        {"two_tracks.mp4", picture("320x240") + tone("mono") + tone("stereo") +
                               Args{"-map", "0:v", "-map", "1:a", "-map", "2:a"} + H264_AAC},
        {"matroska.mkv", picture("320x240") + tone() + H264_AAC},
        {"old.avi", picture("320x240") + tone() + Args{"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
        {"broadcast.ts", picture("320x240") + tone() + H264_AAC},
        // Smaller than DNxHR codes: old phones, webcams, a camera's preview, a sliver and a strip.
        {"qcif.mp4", picture("176x144") + tone() + H264_AAC},
        {"webcam.mp4", picture("160x120") + tone() + H264_AAC},
        {"preview.mp4", picture("128x96") + tone() + H264_AAC},
        {"sliver.mp4", picture("90x320") + tone() + H264_AAC},
        {"strip.mp4", picture("400x100") + tone() + H264_AAC},
        // Common Encryption, as shops and streaming services sell videos.
        {"encrypted.mp4", picture("320x240") + tone() + H264_AAC +
                              Args{"-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
                                   "76a6c65c5ea762046bd749a2e632ccbb", "-encryption_kid",
                                   "a7e61c373e219033c21091fa607bf3b8"}},
    };
    return all;
}

// The sources, made on first use into a directory of their own (a failure then fails the test
// that needed the source, where a failing suite set-up would only skip it).
const std::string& source(const std::string& name) {
    static const test::TempDir dir;
    static std::map<std::string, std::string> made;
    if (!made.contains(name)) {
        const std::string path = dir / name;
        test::run_tool(Args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"} +
                       recipes().at(name) + Args{path});
        made[name] = path;
    }
    return made.at(name);
}

// How the user's copy of a source comes to be: a copy of a made source, or written here.
struct Input {
    std::string from;     // name of a made source; empty: `content` instead
    std::string content;  // the whole file when `from` is empty
    bool first_half = false;
};

struct Expected {
    struct Sound {
        int channels = 2;  // of the first track
        int sample_rate = 48000;
        int tracks = 1;
    };
    bool converts = true;
    std::optional<Sound> sound = Sound{};  // of the output; nothing: no sound
    std::string size;                      // "WxH" when it is worth checking
    std::string profile = "DNXHR SQ";
    std::string frames;  // the number of frames when it is worth checking
    std::string said;    // a text the conversion's lines must hold
    // Failed: the last line on the standard error stream.
    std::string last_line;
};

struct HardCase {
    std::string name;
    Input input;
    std::string path;  // where the user keeps it, relative to the test's working directory
    Expected expected;
    std::string output_dir = "out";

    friend void PrintTo(const HardCase& c, std::ostream* os) { *os << c.name; }
};

constexpr const char* NO_VIDEO =
    "Error: Could not retrieve video stream information. Aborting conversion.";

Expected fails(const std::string& last_line) {
    return {.converts = false, .sound = std::nullopt, .last_line = last_line};
}

Expected::Sound sound(int channels, int sample_rate = 48000, int tracks = 1) {
    return {channels, sample_rate, tracks};
}

// Every file under `dir` with its content, to show that nothing else changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files[fs::relative(entry.path(), dir).string()] =
            entry.is_regular_file() ? test::read_file(entry.path().string()) : "<dir>";
    }
    return files;
}

class HardInput : public testing::TestWithParam<HardCase> {
  protected:
    test::ScopedWorkingDir cwd_;
};

TEST_P(HardInput, EndsInADnxhrFileOrAClearLine) {
    const HardCase& c = GetParam();
    // Relative to the working directory, so that a leading "-" really leads.
    const fs::path input = c.path;
    const fs::path output_dir = c.output_dir;
    if (input.has_parent_path()) {
        fs::create_directories(input.parent_path());
    }
    fs::create_directories(output_dir);
    std::string content =
        c.input.from.empty() ? c.input.content : test::read_file(source(c.input.from));
    if (c.input.first_half) {
        content.resize(content.size() / 2);
    }
    test::write_file(input.string(), content);
    test::write_file((output_dir / "notes.txt").string(), "the user's own file");
    const auto before = snapshot(output_dir);

    bool converted = !c.expected.converts;
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video(input.string(), output_dir.string(), options_for(sink));
    });

    EXPECT_EQ(test::read_file(input.string()), content) << "the input changed";
    auto after = snapshot(output_dir);
    const std::string output_name = input.stem().string() + "_DR_compatible.mov";
    if (!c.expected.converts) {
        EXPECT_FALSE(converted);
        const auto lines = test::lines_of(console.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.expected.last_line) << console.err;
        EXPECT_EQ(after, before);
        return;
    }
    ASSERT_TRUE(converted) << console.err;
    ASSERT_TRUE(after.contains(output_name)) << console.out;
    after.erase(output_name);
    EXPECT_EQ(after, before);

    const std::string output = (fs::path(".") / output_dir / output_name).string();
    EXPECT_EQ(probe_field(output, "v:0", "codec_name"), "dnxhd");
    EXPECT_EQ(probe_field(output, "v:0", "profile"), c.expected.profile);
    if (!c.expected.size.empty()) {
        EXPECT_EQ(probe_field(output, "v:0", "width") + "x" + probe_field(output, "v:0", "height"),
                  c.expected.size);
    }
    if (!c.expected.frames.empty()) {
        EXPECT_EQ(probe_field(output, "v:0", "nb_frames"), c.expected.frames);
        EXPECT_EQ(probe_field(output, "v:0", "avg_frame_rate"), "25/1");
    }
    EXPECT_EQ(console.err, "");
    EXPECT_NE(console.out.find(c.expected.said), std::string::npos) << console.out;
    if (!c.expected.sound) {
        EXPECT_EQ(probe_field(output, "a", "codec_name"), "");
        return;
    }
    std::string codecs = "pcm_s16le";
    for (int track = 1; track < c.expected.sound->tracks; ++track) {
        codecs += "\npcm_s16le";
    }
    EXPECT_EQ(probe_field(output, "a", "codec_name"), codecs);
    EXPECT_EQ(probe_field(output, "a:0", "channels"), std::to_string(c.expected.sound->channels));
    EXPECT_EQ(probe_field(output, "a:0", "sample_rate"),
              std::to_string(c.expected.sound->sample_rate));
}

// A video without sound and a text file named .mp4 have tests of their own (conversion_test).
INSTANTIATE_TEST_SUITE_P(
    Sources, HardInput,
    testing::Values(
        // The QuickTime writer makes the rate constant: 8 frames spread over 12 places of 40 ms,
        // the longer ones repeated, which is also what an editor wants.
        HardCase{"variable_frame_rate", {"variable_rate.mp4"}, "clip.mp4", {.frames = "12"}},
        // More than 8 bits keep 10.
        HardCase{"hevc_10_bit", {"hevc_10bit.mkv"}, "clip.mkv", {.profile = "DNXHR HQX"}},
        // Taller than 1080 lines: the 1440p profile.
        HardCase{"portrait_phone",
                 {"portrait.mp4"},
                 "clip.mp4",
                 {.size = "1080x1920", .profile = "DNXHR HQ"}},
        // DNxHR takes any size; the picture keeps it, with no line or column lost.
        HardCase{"width_1918", {"almost_full_hd.mp4"}, "clip.mp4", {.size = "1918x1080"}},
        HardCase{
            "odd_size", {"odd_size.mkv"}, "clip.mkv", {.size = "1917x1081", .profile = "DNXHR HQ"}},
        HardCase{"surround_5_1", {"surround.mp4"}, "clip.mp4", {.sound = sound(6)}},
        HardCase{"mono", {"mono.mp4"}, "clip.mp4", {.sound = sound(1)}},
        HardCase{"sound_at_44_1_khz", {"cd_rate.mp4"}, "clip.mp4", {.sound = sound(2, 44100)}},
        // Both tracks, in their order, though the second has more channels.
        HardCase{"two_sound_tracks", {"two_tracks.mp4"}, "clip.mp4", {.sound = sound(1, 48000, 2)}},
        HardCase{"matroska", {"matroska.mkv"}, "clip.mkv"},
        // MPEG-4 Part 2 and MP3, as older cameras and phones wrote them.
        HardCase{"avi", {"old.avi"}, "clip.avi"},
        // As broadcasts and camcorders write them.
        HardCase{"mpeg_ts", {"broadcast.ts"}, "clip.ts"},
        // A transport stream can be read from any point, so half of one is still a video. This
        // one's sound was all still to come: ffprobe lists a track without data, ffmpeg leaves
        // it out, and the output has no sound and no warning.
        HardCase{"first_half_of_mpeg_ts",
                 {"broadcast.ts", "", true},
                 "clip.ts",
                 {.sound = std::nullopt}},
        // An MP4 written in one go keeps its index at the end: half of one is unreadable.
        HardCase{"first_half_of_mp4", {"plain.mp4", "", true}, "clip.mp4", fails(NO_VIDEO)},
        // Scaled up, shape kept, to the smallest even size DNxHR takes (256×120 at least).
        HardCase{"qcif_176x144",
                 {"qcif.mp4"},
                 "clip.mp4",
                 {.size = "256x210", .said = "DNxHR SQ 256×210 (scaled up from 176×144)"}},
        HardCase{"webcam_160x120", {"webcam.mp4"}, "clip.mp4", {.size = "256x192"}},
        HardCase{"preview_128x96", {"preview.mp4"}, "clip.mp4", {.size = "256x192"}},
        HardCase{"sliver_90x320", {"sliver.mp4"}, "clip.mp4", {.size = "256x910"}},
        HardCase{"strip_400x100", {"strip.mp4"}, "clip.mp4", {.size = "480x120"}},
        HardCase{"encrypted",
                 {"encrypted.mp4"},
                 "clip.mp4",
                 fails("Error: 'clip.mp4' is encrypted (DRM): cannot be converted.")},
        HardCase{"empty_file", {"", ""}, "clip.mp4", fails(NO_VIDEO)},
        HardCase{"spaces_in_path", {"plain.mp4"}, "my videos/holiday clip 1.mp4"},
        HardCase{"quotes_in_path", {"plain.mp4"}, "it's \"here\"/say \"cheese\".mp4"},
        HardCase{"non_ascii_path", {"plain.mp4"}, "vidéos/夏の海 ü.mp4"},
        HardCase{"leading_dash", {"plain.mp4"}, "-videos/-i clip.mp4", {}, "-out"},
        // "%d" means a numbered sequence of files to ffmpeg's image reader and writer.
        HardCase{"percent_in_directories", {"plain.mp4"}, "100% %d/clip%03d.mp4", {}, "out %d%%"}),
    [](const auto& info) { return info.param.name; });

class PictureSize : public testing::Test {
  protected:
    test::ScopedWorkingDir cwd_;
};

// The proxy of a scaled-up picture is the editing copy's size (a half would be below DNxHR's
// smallest); the upload copy has no such floor and keeps the source's.
TEST_F(PictureSize, ASmallPictureKeepsItsProxyAndUploadCopySound) {
    fs::create_directory("out");
    ConvertOptions options;
    options.proxy = ProxySize::half;
    Result<ConvertedFile> edited = Failure{};
    Result<ConvertedFile> uploaded = Failure{};
    const auto console = capture_console([&](Console& sink) {
        edited = convert_video(source("qcif.mp4"), "out", options_for(sink, options));
        ConvertOptions upload;
        upload.kind = &upload_kind();
        uploaded = convert_video(source("qcif.mp4"), "out", options_for(sink, upload));
    });
    ASSERT_TRUE(edited) << console.err;
    ASSERT_TRUE(uploaded) << console.err;
    EXPECT_EQ(probe_field(edited->proxy_path, "v:0", "width") + "x" +
                  probe_field(edited->proxy_path, "v:0", "height"),
              "256x210");
    EXPECT_EQ(probe_field(uploaded->path, "v:0", "width") + "x" +
                  probe_field(uploaded->path, "v:0", "height"),
              "176x144");
}

// Two clips of different sizes joined into one stream, as a broadcast or a joined download
// switches: every kind of output keeps the first size throughout, and says so.
TEST_F(PictureSize, ASizeChangeMidwayIsScaledToTheFirstSize) {
    for (const auto& [name, size] :
         {std::pair{"first.mkv", "320x240"}, {"second.mkv", "640x360"}}) {
        test::run_tool(Args{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"} + picture(size, 25) +
                       tone() + H264_AAC + Args{name});
    }
    test::write_file("parts.txt", "file first.mkv\nfile second.mkv\n");
    test::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "concat", "-i", "parts.txt",
                    "-c", "copy", "joined.mkv"});
    fs::create_directory("out");
    for (const OutputKind* kind : {&edit_kind(), &upload_kind()}) {
        ConvertOptions options;
        options.kind = kind;
        Result<ConvertedFile> converted = Failure{};
        const auto console = capture_console([&](Console& sink) {
            converted = convert_video("joined.mkv", "out", options_for(sink, options));
        });
        ASSERT_TRUE(converted) << console.err;
        EXPECT_EQ(probe_field(converted->path, "v:0", "width") + "x" +
                      probe_field(converted->path, "v:0", "height"),
                  "320x240");
        EXPECT_EQ(converted->warnings,
                  std::vector<std::string>{"'" + converted->path +
                                           "' is 320×240 throughout, where its source changes "
                                           "from 320×240 to 640×360 midway."});
        EXPECT_NE(converted->summary.find("320×240 (the source's later size scaled to its first)"),
                  std::string::npos)
            << converted->summary;
    }
    // The change is found beside the first encode, which is begun again: its file is gone.
    EXPECT_EQ(test::names_in("out"),
              (std::vector<std::string>{"joined_DR_compatible.mov", "joined_upload.mp4"}));
}

// The editing copy of half an MP4 whose index is whole: what is there converts, and the warning
// names the byte where the data ends.
TEST(Damage, AnOutputOfADamagedSourceNamesWhereTheDamageBegins) {
    test::ScopedWorkingDir cwd;
    test::make_clip("whole.mp4", {.seconds = 2, .rate = 25, .extra = {"-movflags", "+faststart"}});
    std::string content = test::read_file("whole.mp4");
    content.resize(content.size() / 2);
    test::write_file("cut.mp4", content);
    fs::create_directory("out");
    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console(
        [&](Console& sink) { converted = convert_video("cut.mp4", "out", options_for(sink)); });
    ASSERT_TRUE(converted) << console.err;
    ASSERT_FALSE(converted->warnings.empty());
    EXPECT_TRUE(converted->warnings.back().starts_with(
        "'" + converted->path + "' is made from a source damaged from byte "))
        << converted->warnings.back();
}

// --- Faults around a real ffmpeg ---------------------------------------------------------------
// ffmpeg killed by a signal, a missing ffmpeg or ffprobe, and one that may not be run are in
// fake_tools_test; a missing yt-dlp is in downloader_test.

class Fault : public testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(source("plain.mp4"), input_);
        original_ = test::read_file(input_);
    }
    void TearDown() override { EXPECT_EQ(test::read_file(input_), original_); }

    test::ScopedWorkingDir cwd_;
    const std::string input_ = cwd_.dir() / "clip.mp4";
    std::string original_;
};

bool running_as_root() {
    return ::geteuid() == 0;
}

TEST_F(Fault, OutputDirectoryThatCannotBeWritten) {
    // Root writes anywhere, so there a directory below a file stands in for a read-only one.
    fs::create_directory("locked");
    test::write_file("locked/notes.txt", "the user's own file");
    std::string output_dir = "locked";
    if (running_as_root()) {
        output_dir = "locked/notes.txt/out";
    } else {
        fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    }
    bool converted = true;
    const auto console = capture_console(
        [&](Console& sink) { converted = convert_video(input_, output_dir, options_for(sink)); });
    EXPECT_FALSE(converted);
    EXPECT_EQ(test::lines_of(console.err),
              std::vector<std::string>{
                  "Error: Cannot write into the output directory '" + output_dir +
                  "': " + (running_as_root() ? "Not a directory" : "Permission denied")});
    EXPECT_EQ(test::read_file("locked/notes.txt"), "the user's own file");
    EXPECT_EQ(snapshot("locked").size(), 1u);
}

TEST_F(Fault, LogFileThatCannotBeWritten) {
    // A directory in the log file's place fails the open even for root; a read-only working
    // directory does for everyone else.
    fs::create_directory(config::FFMPEG_LOG_FILE_PATH);
    fs::create_directory("out");
    bool converted = true;
    auto console = capture_console(
        [&](Console& sink) { converted = convert_video(input_, "out", options_for(sink)); });
    EXPECT_FALSE(converted);
    EXPECT_EQ(test::lines_of(console.err),
              std::vector<std::string>{"An unexpected error occurred: '" +
                                       config::FFMPEG_LOG_FILE_PATH + "': Is a directory"});
    EXPECT_TRUE(fs::is_empty("out"));

    if (running_as_root()) {
        return;
    }
    fs::remove(config::FFMPEG_LOG_FILE_PATH);
    fs::permissions(cwd_.dir().path(), fs::perms::owner_read | fs::perms::owner_exec);
    console = capture_console(
        [&](Console& sink) { converted = convert_video(input_, "out", options_for(sink)); });
    fs::permissions(cwd_.dir().path(), fs::perms::owner_all);
    EXPECT_FALSE(converted);
    EXPECT_EQ(test::lines_of(console.err),
              std::vector<std::string>{"An unexpected error occurred: '" +
                                       config::FFMPEG_LOG_FILE_PATH + "': Permission denied"});
}

// A stop while the real encoder writes: it ends, and its partial file goes with it.
TEST_F(Fault, StopDuringTheEncode) {
    const std::string long_input = cwd_.dir() / "long.mp4";
    test::make_clip(long_input, {.width = 640,
                                 .height = 360,
                                 .seconds = 20,
                                 .rate = 25,
                                 .extra = {"-preset", "ultrafast"}});
    const std::string long_original = test::read_file(long_input);
    fs::create_directory("out");
    test::write_file("out/notes.txt", "the user's own file");
    std::stop_source stop;
    const auto notes_bytes = fs::file_size("out/notes.txt");
    std::jthread stopper([&] {
        // Once the encoder has written something (a guard ends the wait should it never).
        test::wait_until([&] { return test::bytes_in("out") > notes_bytes; },
                         std::chrono::minutes(1));
        stop.request_stop();
    });
    bool converted = true;
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video(long_input, "out", options_for(sink, "medium", stop.get_token()));
    });
    EXPECT_FALSE(converted);
    const auto lines = test::lines_of(console.err);
    ASSERT_EQ(lines.size(), 1u) << console.err;
    EXPECT_TRUE(lines[0].starts_with(
        "Conversion stopped; removed the partial output 'out/.long_DR_compatible.partial-"))
        << lines[0];
    EXPECT_EQ(snapshot("out"),
              (std::map<std::string, std::string>{{"notes.txt", "the user's own file"}}));
    EXPECT_EQ(test::read_file(long_input), long_original);
}

// --- Nothing but the command decides what the tools do ------------------------------------------

// ffmpeg and ffprobe write a report wherever FFREPORT says; none of the program's runs does.
TEST_F(Fault, ReportSettingInTheEnvironmentWritesNoReport) {
    const test::ScopedEnvironment report("FFREPORT",
                                         "file=" + (cwd_.dir() / "report-%p.log") + ":level=40");
    fs::create_directory("out");
    bool converted = false;
    capture_console(
        [&](Console& sink) { converted = bool(convert_video(input_, "out", options_for(sink))); });
    EXPECT_TRUE(converted);
    EXPECT_TRUE(grab_frame_png(input_, 0.1, 64, 48));
    for (const auto& file : test::files_under(cwd_.dir().str())) {
        EXPECT_FALSE(fs::path(file).filename().string().starts_with("report-")) << file;
    }
}

// A local file that is really a playlist or manifest of web addresses is not followed: the tools
// send no request anywhere, and the reason says why the file cannot be read.
TEST(OutsideAddresses, PlaylistInALocalFileMakesNoRequest) {
    const test::ScopedWorkingDir cwd;
    const std::string requests = cwd.dir() / "requests";
    test::HttpServerOptions server_options;
    server_options.request_log = requests;
    const test::LocalHttpServer server(cwd.dir().str(), server_options);
    const std::string segment = server.url("segment.ts");
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"hls.mp4",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + segment + "\n#EXT-X-ENDLIST\n"},
        {"dash.mp4",
         R"(<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" )"
         R"(profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" )"
         R"(mediaPresentationDuration="PT1S" minBufferTime="PT1S"><Period><AdaptationSet )"
         R"(mimeType="video/mp4"><Representation id="v" bandwidth="1000"><BaseURL>)" +
             segment + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"},
    };
    fs::create_directory("out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = cwd.dir() / c.name;
        test::write_file(path, c.text);
        std::optional<Result<ConvertedFile>> converted;
        capture_console(
            [&](Console& sink) { converted = convert_video(path, "out", options_for(sink)); });
        ASSERT_TRUE(converted);
        EXPECT_FALSE(*converted);
        EXPECT_EQ(converted->reason(),
                  "'" + path +
                      "' refers to other addresses (http); only files on this computer "
                      "are read.");
        EXPECT_FALSE(grab_frame_png(path, 0, 64, 48));
        EXPECT_EQ(test::read_file(path), c.text);
    }
    EXPECT_TRUE(fs::is_empty("out"));
    EXPECT_FALSE(fs::exists(requests));
    // The log does see a request the tools are asked to make.
    run_captured({"ffprobe", "-v", "error", server.url("asked.mp4")});
    EXPECT_EQ(test::read_file(requests), "/asked.mp4\n");
}

}  // namespace
}  // namespace vc
