// What real ffmpeg and ffprobe cannot show: exact command lines and failure paths. Each test points
// FFMPEG_PATH and FFPROBE_PATH at two script paths of its own and writes the scripts it needs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <system_error>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/convert/converter.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/progress.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::lines_of;
using test::options_for;
using Lines = std::vector<std::string>;

// Records its arguments, one per line and a "--" after each run, into <name>.args in the working
// directory, with one write per run: the two stream probes run at the same time.
std::string recorder(const std::string& name) {
    return "run=$(printf '%s\\n' \"$@\" --); printf '%s\\n' \"$run\" >> " + name + ".args\n";
}

// The source probe's answer: a cover picture before the real video, a timecode track, and two
// sound tracks.
constexpr const char* GOOD_PROBE = R"(case "$*" in
  *attached_pic*) echo '{"streams": [
    {"index": 0, "codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 600,
     "disposition": {"attached_pic": 1}},
    {"index": 1, "codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080,
     "disposition": {"attached_pic": 0}},
    {"index": 2, "codec_type": "data", "codec_tag_string": "tmcd"},
    {"index": 3, "codec_type": "audio", "codec_name": "aac", "sample_fmt": "fltp",
     "sample_rate": "48000", "channels": 2},
    {"index": 4, "codec_type": "audio", "codec_name": "pcm_s24le", "sample_fmt": "s32",
     "sample_rate": "48000", "channels": 2, "bits_per_sample": 24, "bits_per_raw_sample": "24"}],
    "format": {"duration": "12.5"}}' ;;
  *format=duration,size*) cat checked.json ;;
  *format=duration*) echo 12.5 ;;
esac)";
// A source of one video stream of this size and nothing else.
std::string video_only(const std::string& size_members) {
    return "case \"$*\" in *format=duration,size*) cat checked.json ;; *) echo '{\"streams\": "
           "[{\"codec_type\": \"video\", " +
           size_members + "}]}' ;; esac";
}

// The values `option` is given in one run, in order ("-map" comes several times).
Lines values_of(const Lines& run, const std::string& option) {
    Lines values;
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        if (run[i] == option) {
            values.push_back(run[i + 1]);
        }
    }
    return values;
}

// The one value of `option` in a run; a note of how many there were otherwise.
std::string value_of(const Lines& run, const std::string& option) {
    const Lines values = values_of(run, option);
    return values.size() == 1
               ? values[0]
               : "<" + option + " given " + std::to_string(values.size()) + " times>";
}

std::string joined(const Lines& words) {
    std::string text;
    for (const auto& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

std::string absolute(const std::string& path) {
    return fs::absolute(path).lexically_normal().string();
}

// Whether a path handed to a tool names `file`, in a form the tool cannot take for an option or a
// protocol's "name:".
testing::AssertionResult hands_over(const std::string& argument, const std::string& file) {
    const bool plain = argument.starts_with('/') || argument.starts_with("./") ||
                       (!argument.starts_with('-') && argument.find(':') == std::string::npos);
    if (!plain) {
        return testing::AssertionFailure() << "'" << argument << "' may be read as an option";
    }
    std::error_code ec;
    if (!fs::equivalent(argument, file, ec)) {
        return testing::AssertionFailure() << "'" << argument << "' is not " << file;
    }
    return testing::AssertionSuccess();
}

// A script without the right to be run.
void write_unrunnable(const std::string& path) {
    fs::remove(path);
    test::write_file(path, "#!/bin/sh\n");
}

class FakeTools : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory("tools");
        fs::create_directory("out");
        // Not empty: an empty source is refused before any tool starts.
        test::write_file("in.mp4", "x");
        checked_as("DNXHR SQ", "yuv422p", {"pcm_s16le", "pcm_s24le"});
    }

    // What the output check's probe will say of the finished file: 12.5 s at 25 fps, of the
    // source's size.
    static void checked_as(const std::string& profile, const std::string& pix_fmt,
                           const Lines& audio_codecs,
                           const std::string& size = R"("width": 1920, "height": 1080)") {
        std::string streams = R"({"codec_type": "video", "codec_name": "dnxhd", "profile": ")" +
                              profile + R"(", "pix_fmt": ")" + pix_fmt + R"(", )" + size +
                              R"(, "r_frame_rate": "25/1", )"
                              R"("avg_frame_rate": "25/1", "duration": "12.5"})";
        for (const auto& codec : audio_codecs) {
            streams += R"(, {"codec_type": "audio", "codec_name": ")" + codec + R"("})";
        }
        test::write_file("checked.json",
                         R"({"streams": [)" + streams + R"(], "format": {"duration": "12.5"}})");
    }

    static void ffmpeg(const std::string& body) {
        test::write_script(config::FFMPEG_PATH, recorder("ffmpeg") + body);
    }
    static void ffprobe(const std::string& body) {
        test::write_script(config::FFPROBE_PATH, recorder("ffprobe") + body);
    }
    // The argument vectors the fake tool was run with, in order. ffmpeg's output, a partial file of
    // a random name, reads "<partial of PATH>" when it was named after PATH, made absolute (also
    // where the output check reads it).
    static std::vector<Lines> runs_of(const std::string& name) {
        auto runs = raw_runs_of(name);
        static const std::regex partial(R"((.*/)?\.(.+)\.partial-[A-Za-z0-9]{6}(\.mov))");
        for (auto& run : runs) {
            std::smatch m;
            if (!run.empty() && std::regex_match(run.back(), m, partial)) {
                run.back() = "<partial of " + absolute(m[1].str() + m[2].str() + m[3].str()) + ">";
            }
        }
        return runs;
    }
    static std::vector<Lines> raw_runs_of(const std::string& name) {
        std::vector<Lines> runs;
        if (!fs::exists(name + ".args")) {
            return runs;
        }
        Lines run;
        for (const auto& line : lines_of(test::read_file(name + ".args"))) {
            if (line == "--") {
                runs.push_back(run);
                run.clear();
            } else {
                run.push_back(line);
            }
        }
        return runs;
    }

    test::ScopedWorkingDir cwd_;
    const test::ScopedEnvironment ffmpeg_path_{"FFMPEG_PATH", cwd_.dir() / "tools/ffmpeg"};
    const test::ScopedEnvironment ffprobe_path_{"FFPROBE_PATH", cwd_.dir() / "tools/ffprobe"};
};

TEST_F(FakeTools, ProbesAndEncoderAreHandedTheFilesAndTheFormat) {
    ffprobe(GOOD_PROBE);
    ffmpeg("");
    checked_as("DNXHR HQ", "yuv422p", {"pcm_s16le", "pcm_s24le"});
    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console([&](Console& sink) {
        EXPECT_EQ(get_video_duration("in.mp4", {}, sink), 12.5);
        converted = convert_video("in.mp4", "out", options_for(sink, "high"));
    });
    ASSERT_TRUE(converted) << console.err;
    EXPECT_EQ(console.err, "");

    // The duration, the source's streams (as JSON, with the cover picture's disposition), and the
    // finished file before it takes its name. (The scan of its first pictures and its picture
    // sizes are read without ffprobe: this file has none, which is taken for a progressive
    // picture of one size.)
    const auto probes = runs_of("ffprobe");
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_TRUE(hands_over(probes[0].back(), "in.mp4"));
    EXPECT_EQ(value_of(probes[0], "-show_entries"), "format=duration");
    EXPECT_TRUE(hands_over(probes[1].back(), "in.mp4"));
    EXPECT_EQ(value_of(probes[1], "-of"), "json");
    EXPECT_NE(value_of(probes[1], "-show_entries").find("attached_pic"), std::string::npos);
    EXPECT_EQ(probes[2].back(), "<partial of " + absolute("out/in_DR_compatible.mov") + ">");
    EXPECT_EQ(value_of(probes[2], "-of"), "json");

    // The real picture and both sound tracks, without the cover picture or the data stream; each
    // track kept at its depth; the profile of "high".
    const auto encodes = runs_of("ffmpeg");
    ASSERT_EQ(encodes.size(), 1u);
    const Lines& encode = encodes[0];
    EXPECT_TRUE(hands_over(value_of(encode, "-i"), "in.mp4"));
    EXPECT_EQ(values_of(encode, "-map"), (Lines{"0:1", "0:3", "0:4"}));
    EXPECT_EQ(value_of(encode, "-map_metadata"), "0");
    EXPECT_EQ(value_of(encode, "-c:v"), "dnxhd");
    EXPECT_EQ(value_of(encode, "-profile:v"), "dnxhr_hq");
    EXPECT_EQ(value_of(encode, "-pix_fmt"), "yuv422p");
    EXPECT_EQ(value_of(encode, "-c:a:0"), "pcm_s16le");
    EXPECT_EQ(value_of(encode, "-c:a:1"), "pcm_s24le");
    EXPECT_EQ(value_of(encode, "-progress"), PROGRESS_FILE_PATH);
    EXPECT_NE(std::find(encode.begin(), encode.end(), "-nostdin"), encode.end());
    EXPECT_EQ(encode.back(), "<partial of " + absolute("out/in_DR_compatible.mov") + ">");
    EXPECT_EQ(converted->path, "out/in_DR_compatible.mov");
    EXPECT_EQ(test::lines_of(test::read_file("out/in_DR_compatible.mov")), Lines{});
}

TEST_F(FakeTools, NoSoundMeansMinusAnAndOptionLikePathsGetADotSlash) {
    ffprobe(video_only(R"("width": 640, "height": 1081)"));
    checked_as("DNXHR SQ", "yuv422p", {}, R"("width": 640, "height": 1081)");
    ffmpeg("");
    fs::rename("in.mp4", "-in.mp4");
    bool converted = false;
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video("-in.mp4", "out", options_for(sink, "low"));
    });
    EXPECT_TRUE(converted);
    EXPECT_EQ(console.err,
              "Warning: No audio stream found or parsed. Output will be video-only.\n");
    EXPECT_TRUE(hands_over(runs_of("ffprobe").at(0).back(), "-in.mp4"));
    const auto run = runs_of("ffmpeg").at(0);
    EXPECT_TRUE(hands_over(value_of(run, "-i"), "-in.mp4"));
    EXPECT_EQ(values_of(run, "-map"), Lines{"0:v:0"});
    EXPECT_EQ(value_of(run, "-profile:v"), "dnxhr_sq");
    EXPECT_NE(std::find(run.begin(), run.end(), "-an"), run.end());
    EXPECT_EQ(values_of(run, "-c:a:0"), Lines{});
    EXPECT_EQ(run.back(), "<partial of " + absolute("out/-in_DR_compatible.mov") + ">");
}

TEST_F(FakeTools, FailedEncoderShowsTheLastTenLinesOfItsLog) {
    ffprobe(GOOD_PROBE);
    // Twelve lines, some ended by a lone CR as ffmpeg ends its statistics lines.
    ffmpeg(R"(printf 'line 1\nline 2\nline 3\n'
printf '  frame=1 \rframe=2\rframe=3\r\n' >&2
printf 'line 7\nline 8\r\nline 9\nline 10\n\tline 11\t\nline 12'
exit 1)");
    bool converted = true;
    const auto console = capture_console(
        [&](Console& sink) { converted = convert_video("in.mp4", "out", options_for(sink)); });
    EXPECT_FALSE(converted);
    const auto lines = lines_of(console.err);
    ASSERT_EQ(lines.size(), 13u) << console.err;
    EXPECT_EQ(lines[0], "Error during FFmpeg conversion: Command '" + config::FFMPEG_PATH + " " +
                            joined(raw_runs_of("ffmpeg").at(0)) +
                            "' returned non-zero exit status 1.");
    EXPECT_TRUE(fs::is_empty("out"));
    EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
              (Lines{"Check ffmpeg_output.log for details.",
                     "Last 10 lines of FFmpeg log:", "line 3", "frame=1", "frame=2", "frame=3",
                     "line 7", "line 8", "line 9", "line 10", "line 11", "line 12"}));
}

TEST_F(FakeTools, EncoderFailuresEachGetTheirOwnLine) {
    ffprobe(GOOD_PROBE);
    struct Case {
        std::string name;
        std::function<void()> arrange;
        Lines expected_prefixes;
    };
    const Case cases[] = {
        {"killed",
         [] { ffmpeg("echo started; kill -KILL $$"); },
         {"Error during FFmpeg conversion: Command '", "Check ffmpeg_output.log for details.",
          "Last 10 lines of FFmpeg log:", "started"}},
        {"not found",
         [] { fs::remove(config::FFMPEG_PATH.value()); },
         {"Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH."}},
        {"may not be run",
         [] { write_unrunnable(config::FFMPEG_PATH); },
         {"An unexpected error occurred: Could not run '" + config::FFMPEG_PATH + "': "}},
        // A tag in Latin-1, a name in another encoding: the line is shown all the same.
        {"log not UTF-8",
         [] { ffmpeg("printf 'caf\\351: Invalid argument\\n' >&2; exit 2"); },
         {"Error during FFmpeg conversion: ", "Check ffmpeg_output.log for details.",
          "Last 10 lines of FFmpeg log:", "caf\uFFFD: Invalid argument"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        bool converted = true;
        const auto console = capture_console(
            [&](Console& sink) { converted = convert_video("in.mp4", "out", options_for(sink)); });
        EXPECT_FALSE(converted);
        const auto lines = lines_of(console.err);
        ASSERT_EQ(lines.size(), c.expected_prefixes.size()) << console.err;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.expected_prefixes[i])) << lines[i];
        }
    }
    // The signal is named; the log is emptied even when the encoder never started.
    ffmpeg("kill -TERM $$");
    const auto console =
        capture_console([](Console& sink) { convert_video("in.mp4", "out", options_for(sink)); });
    EXPECT_NE(console.err.find("' was killed by signal 15 (SIGTERM)."), std::string::npos);
    fs::remove(config::FFMPEG_PATH.value());
    capture_console([](Console& sink) { convert_video("in.mp4", "out", options_for(sink)); });
    EXPECT_EQ(test::read_file("ffmpeg_output.log"), "");
}

TEST_F(FakeTools, StreamProbeFailures) {
    ffmpeg("");
    struct Case {
        std::string name;
        std::string probe;  // empty: no ffprobe at all
        Lines expected;
    };
    const std::string no_ffprobe =
        "Error: ffprobe not found. Please ensure FFmpeg is installed and in your PATH.";
    const std::string aborting =
        "Error: Could not retrieve video stream information. Aborting conversion.";
    const Case cases[] = {
        {"not found", "", {no_ffprobe, aborting}},
        {"exit 1",
         "echo 'mpp_soc: noise' >&2; echo 'in.mp4: Invalid data found' >&2; exit 1",
         {"Error running ffprobe: Command '" + join_command(source_probe_command("in.mp4")) +
              "' returned non-zero exit status 1.",
          "ffprobe Stderr: in.mp4: Invalid data found", aborting}},
        {"only board noise on success",
         std::string("echo 'x mpp_soc y' >&2; echo 'mpp_platform' >&2\n") + GOOD_PROBE,
         {}},
        {"warnings kept on success",
         std::string("printf 'mpp_soc\\nfirst\\n\\nsecond\\n' >&2\n") + GOOD_PROBE,
         {"ffprobe Stderr: first", "", "second"}},
        {"no streams", "echo '{\"streams\": []}'", {aborting}},
        {"only a cover picture",
         R"(echo '{"streams": [{"codec_type": "video", "disposition": {"attached_pic": 1}}]}')",
         {aborting}},
        {"no height",
         video_only(R"("width": 1920)"),
         {"Error parsing video stream info: 'height'"}},
        {"no width", video_only(R"("height": 1080)"), {"Error parsing video stream info: 'width'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(config::FFPROBE_PATH.value());
        fs::remove("ffmpeg.args");
        fs::remove_all("out");
        fs::create_directory("out");
        if (!c.probe.empty()) {
            ffprobe(c.probe);
        }
        bool converted = false;
        const auto console = capture_console(
            [&](Console& sink) { converted = convert_video("in.mp4", "out", options_for(sink)); });
        EXPECT_EQ(lines_of(console.err), c.expected);
        EXPECT_EQ(converted, c.expected.empty() || c.name == "warnings kept on success");
        EXPECT_EQ(runs_of("ffmpeg").size(), converted ? 1u : 0u);
    }
}

TEST_F(FakeTools, UnexpectedAnswersAreRaised) {
    ffmpeg("");
    struct Case {
        std::string name;
        std::string probe;
    };
    const Case cases[] = {
        {"not JSON", "echo 'streams: none'"},
        {"not UTF-8", "printf '{\"streams\": [{\"codec_name\": \"\\351\"}]}'"},
        {"height not a number", video_only(R"("width": 1, "height": "tall")")},
        {"stream not an object", R"(echo '{"streams": [42]}')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ffprobe(c.probe);
        EXPECT_ANY_THROW(capture_console(
            [](Console& sink) { convert_video("in.mp4", "out", options_for(sink)); }));
    }
    ffprobe(GOOD_PROBE);
    EXPECT_THROW(capture_console([](Console& sink) {
                     convert_video("in.mp4", "out", options_for(sink, "ultra"));
                 }),
                 std::invalid_argument);

    write_unrunnable(config::FFPROBE_PATH);
    EXPECT_THROW(capture_console([](Console& sink) { get_video_info("in.mp4", {}, sink); }),
                 std::system_error);
    EXPECT_THROW(capture_console([](Console& sink) { get_video_duration("in.mp4", {}, sink); }),
                 std::system_error);
    EXPECT_TRUE(runs_of("ffmpeg").empty());
}

TEST_F(FakeTools, DurationFailuresAllEndInOneLine) {
    struct Case {
        std::string probe;  // empty: no ffprobe at all
        std::string expected;
    };
    const Case cases[] = {
        {"echo N/A", "Error getting video duration: could not convert string to float: 'N/A'"},
        {"true", "Error getting video duration: could not convert string to float: ''"},
        {"printf '\\351'", "Error getting video duration: the output of '"},
        {"echo 'bad file' >&2; exit 1", "Error getting video duration: Command '"},
        {"", "Error getting video duration: [Errno 2] No such file or directory: '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe);
        fs::remove(config::FFPROBE_PATH.value());
        if (!c.probe.empty()) {
            ffprobe(c.probe);
        }
        std::optional<double> duration = 1;
        const auto console = capture_console(
            [&](Console& sink) { duration = get_video_duration("in.mp4", {}, sink); });
        EXPECT_FALSE(duration);
        const auto lines = lines_of(console.err);
        ASSERT_EQ(lines.size(), 1u) << console.err;
        EXPECT_TRUE(lines[0].starts_with(c.expected)) << lines[0];
    }
    ffprobe("echo 0.000000");
    EXPECT_EQ(get_video_duration("in.mp4"), 0.0);
}

}  // namespace
}  // namespace vc
