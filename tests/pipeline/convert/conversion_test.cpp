// convert_video and the probes against the real ffmpeg and ffprobe, on clips made here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "pipeline/base/naming.h"
#include "pipeline/convert/converter.h"
#include "pipeline/media/probe.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::options_for;
using test::probe_field;

// Clips shared by the tests of this file, made on first use (a failure then fails the test that
// needed the clip, where a failing suite set-up would only skip the tests).
const std::string& clip(const std::string& name) {
    // Function-local statics live until the program exits, so a clip made for one test stays on
    // disk for later ones.
    static const test::TempDir dir;
    static const std::map<std::string, test::ClipOptions> recipes = {
        {"full_hd.mp4", {.width = 1920, .height = 1080}},
        // One line taller than full HD; odd heights need 4:4:4 H.264, here in Matroska.
        {"taller.mkv", {.width = 256, .height = 1081, .pix_fmt = "yuv444p"}},
        {"silent.mp4", {.width = 320, .height = 240, .audio = false}},
    };
    static std::map<std::string, std::string> made;
    // The name is noted after make_clip has returned, so a throw leaves the clip unmade for the
    // next caller. A name without a recipe throws from at(). The returned reference stays valid
    // because a std::map does not move its elements when others are added.
    if (!made.contains(name)) {
        const std::string path = dir / name;
        test::make_clip(path, recipes.at(name));
        made[name] = path;
    }
    return made[name];
}

// Gives a test a working directory of its own, since convert_video leaves its two ffmpeg logs in
// the current directory. The output directory is a separate level below it, so a test can ask
// whether it is empty without the logs or the input counting. cwd_ must be declared before out_,
// whose initializer reads it.
class Conversion : public testing::Test {
  protected:
    test::ScopedWorkingDir cwd_;
    std::string out_ = (cwd_.dir() / "out");

    // convert_video does not make a missing output directory but fails on it, so it has to exist
    // before the test body runs.
    void SetUp() override { fs::create_directory(out_); }
};

struct ProfileCase {
    std::string quality;
    std::string source;
    std::string profile;  // as ffprobe names it
    std::string pix_fmt;
    std::string summary;  // the start of the checked line

    // GoogleTest finds this by argument-dependent lookup and prints the case as "low from
    // full_hd.mp4".
    friend void PrintTo(const ProfileCase& c, std::ostream* os) {
        *os << c.quality << " from " << c.source;
    }
};

class EveryProfile : public Conversion, public testing::WithParamInterface<ProfileCase> {};

TEST_P(EveryProfile, ProducesAValidDnxhrFile) {
    const auto& c = GetParam();
    const std::string input = clip(c.source);
    // The source's extension is dropped before the suffix is added: full_hd.mp4 becomes
    // full_hd_DR_compatible.mov.
    const std::string output =
        out_ + "/" + fs::path(c.source).stem().string() + "_DR_compatible.mov";

    bool converted = false;
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video(input, out_, options_for(sink, c.quality));
    });

    ASSERT_TRUE(converted) << console.err;
    const auto lines = test::lines_of(console.out);
    // Stops here on a wrong count, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u) << console.out;
    EXPECT_EQ(lines[0], "Analyzing input file: " + input);
    EXPECT_EQ(lines[1], "Converting '" + input + "' to '" + output + "'");
    // The summary ends in the frame rate, so the pieces join to "DNxHR LB 1920×1080, 10 fps
    // constant, ...". The clip lasts a fraction of a second and shows as 0:00. The file size that
    // follows is left open, as it differs between profiles.
    EXPECT_TRUE(lines[2].starts_with("Checked: " + c.summary +
                                     " fps constant, 1 PCM track (16-bit), 0:00, "))
        << lines[2];
    // Both sources have sound and the output names are free, so no warning is due either.
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(probe_field(output, "v:0", "codec_name"), "dnxhd");
    EXPECT_EQ(probe_field(output, "v:0", "profile"), c.profile);
    EXPECT_EQ(probe_field(output, "v:0", "pix_fmt"), c.pix_fmt);
    EXPECT_EQ(probe_field(output, "a:0", "codec_name"), "pcm_s16le");
    // ffprobe gives the names of the whole container family its demuxer reads, not just mov.
    EXPECT_EQ(test::probe_format(output), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_TRUE(fs::exists("ffmpeg_output.log"));
    EXPECT_TRUE(fs::exists("ffmpeg_progress.log"));
}

// At 1080 lines the four qualities give LB, SQ, HQ and HQX. One line more moves each a step up, to
// SQ, HQ, HQX and 444, even though that picture is just 256 wide. The pixel format follows the
// profile, not the source: 8-bit 4:2:2 up to HQ, 10-bit from HQX, and 4:4:4 for the last.
INSTANTIATE_TEST_SUITE_P(
    QualityByHeight, EveryProfile,
    testing::Values(
        ProfileCase{"low", "full_hd.mp4", "DNXHR LB", "yuv422p", "DNxHR LB 1920×1080, 10"},
        ProfileCase{"medium", "full_hd.mp4", "DNXHR SQ", "yuv422p", "DNxHR SQ 1920×1080, 10"},
        ProfileCase{"high", "full_hd.mp4", "DNXHR HQ", "yuv422p", "DNxHR HQ 1920×1080, 10"},
        ProfileCase{"archive", "full_hd.mp4", "DNXHR HQX", "yuv422p10le",
                    "DNxHR HQX 1920×1080, 10"},
        ProfileCase{"low", "taller.mkv", "DNXHR SQ", "yuv422p", "DNxHR SQ 256×1081, 10"},
        ProfileCase{"medium", "taller.mkv", "DNXHR HQ", "yuv422p", "DNxHR HQ 256×1081, 10"},
        ProfileCase{"high", "taller.mkv", "DNXHR HQX", "yuv422p10le", "DNxHR HQX 256×1081, 10"},
        ProfileCase{"archive", "taller.mkv", "DNXHR 444", "yuv444p10le", "DNxHR 444 256×1081, 10"}),
    [](const auto& info) {
        // GoogleTest allows letters, digits and underscores in these names, so the stem is used to
        // lose the dot, as in low_full_hd. The names must also be unique, which quality and source
        // together ensure.
        return info.param.quality + "_" + fs::path(info.param.source).stem().string();
    });

TEST_F(Conversion, SourceWithoutSoundGivesAVideoOnlyFile) {
    bool converted = false;
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video(clip("silent.mp4"), out_, options_for(sink));
    });
    ASSERT_TRUE(converted) << console.err;
    // Missing sound is a warning on the error stream and not a failure; comparing the whole text
    // shows that nothing else was reported.
    EXPECT_EQ(console.err,
              "Warning: No audio stream found or parsed. Output will be video-only.\n");
    const std::string output = out_ + "/silent_DR_compatible.mov";
    EXPECT_EQ(probe_field(output, "v:0", "codec_name"), "dnxhd");
    // An empty field here means that the output has no audio stream at all.
    EXPECT_EQ(probe_field(output, "a:0", "codec_name"), "");
}

TEST_F(Conversion, TakenNamesGetACounterAndStayUntouched) {
    const std::string input = cwd_.dir() / "clip.mp4";
    fs::copy_file(clip("silent.mp4"), input);
    // The output goes into the input's own directory here, and the expected name gains a
    // "recoded_" prefix that outputs in a separate directory do not have.
    const std::string base = cwd_.dir() / "recoded_clip_DR_compatible.mov";
    const std::string first = cwd_.dir() / "recoded_clip_DR_compatible_1.mov";
    test::write_file(base, "the user's first file");
    fs::create_directory(first);  // a directory takes a name just as a file does

    bool converted = false;
    const auto console = capture_console([&](Console& sink) {
        // The trailing slash must neither hide that both directories are the same nor show up
        // doubled in the paths of the warnings.
        converted = convert_video(input, cwd_.dir().str() + "/", options_for(sink));
    });

    ASSERT_TRUE(converted) << console.err;
    const std::string second = cwd_.dir() / "recoded_clip_DR_compatible_2.mov";
    // Both warnings name the plain base name as the one taken, while the counter goes from _1 to
    // _2. The name is settled before the warning about sound is printed.
    EXPECT_EQ(test::lines_of(console.err),
              (std::vector<std::string>{
                  "Warning: Output file '" + base + "' already exists. Trying '" + first + "'.",
                  "Warning: Output file '" + base + "' already exists. Trying '" + second + "'.",
                  "Warning: No audio stream found or parsed. Output will be video-only."}));
    // The text would be gone if the encoder had been let loose on the taken name.
    EXPECT_EQ(test::read_file(base), "the user's first file");
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(probe_field(second, "v:0", "codec_name"), "dnxhd");
}

TEST_F(Conversion, UnreadableInputFailsBeforeTheEncoder) {
    const std::string input = cwd_.dir() / "notes.mp4";
    test::write_file(input, "this is not a video\n");
    std::string reason;
    const auto console = capture_console(
        [&](Console& sink) { reason = convert_video(input, out_, options_for(sink)).reason(); });
    EXPECT_EQ(reason, input + ": Invalid data found when processing input");
    // The first and the last line are pinned, the probe's cause and the converter's conclusion;
    // lines between them are left free.
    const auto lines = test::lines_of(console.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Error: " + input + ": Invalid data found when processing input");
    EXPECT_EQ(lines.back(),
              "Error: Could not retrieve video stream information. Aborting conversion.");
    // A conversion that reaches the encoder leaves this log behind, so its absence shows that
    // ffmpeg was not started.
    EXPECT_FALSE(fs::exists("ffmpeg_output.log"));
    EXPECT_TRUE(fs::is_empty(out_));
}

// A card pulled out, or a file cut short, while ffmpeg reads it: ffmpeg stops where the file now
// ends, and a short output must not pass for a finished one.
TEST_F(Conversion, ASourceCutShortDuringTheEncodeFailsAndLeavesNothing) {
    // The test spoils its source, so it makes one of its own instead of taking a shared clip. Ten
    // seconds at 25 frames a second are 250 full HD pictures, which keeps the encoder busy long
    // enough to be caught midway.
    const std::string input = cwd_.dir() / "MVI_0001.MP4";
    test::make_clip(input, {.width = 1920,
                            .height = 1080,
                            .seconds = 10,
                            .rate = 25,
                            .audio = false,
                            .extra = {"-preset", "ultrafast"}});
    const auto size = fs::file_size(input);
    // The encode thread writes this and the console text, so both are declared outside the block
    // and read after it.
    Result<ConvertedFile> converted = Failure{};
    test::ConsoleText console;
    {
        // The jthread joins at the end of the block, also when the assertion inside returns early,
        // so the thread cannot outlive the variables it refers to.
        std::jthread encode([&] {
            console = capture_console(
                [&](Console& sink) { converted = convert_video(input, out_, options_for(sink)); });
        });
        // Once the encoder has read enough of the source to write frames.
        const bool writing =
            test::wait_until([&] { return test::bytes_in(out_) > 0; }, std::chrono::minutes(1));
        // The cut is made before the wait's outcome is checked, so the thread joined on the way
        // out has a shortened source in either case.
        fs::resize_file(input, size / 4);
        ASSERT_TRUE(writing) << "the encoder never wrote anything";
    }
    ASSERT_FALSE(converted);
    // Which complaint ffmpeg makes depends on where the cut catches it, so the path alone is
    // required in the reason.
    EXPECT_NE(converted.reason().find(input), std::string::npos) << converted.reason();
    EXPECT_NE(console.err.find("Error"), std::string::npos) << console.err;
    // Bytes were seen in this directory during the encode, so an empty one now means that the
    // unfinished output was removed.
    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(Conversion, MissingOutputDirectoryFailsBeforeTheEncoder) {
    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video(clip("silent.mp4"), out_ + "/absent", options_for(sink));
    });
    EXPECT_EQ(converted.reason(), "Cannot write into the output directory '" + out_ +
                                      "/absent': No such file or directory.");
    // The warning about sound comes first, so the source is probed before the output directory is
    // checked. The console line is the reason without its final full stop, which is what the
    // substr takes off.
    EXPECT_EQ(test::lines_of(console.err),
              (std::vector<std::string>{
                  "Warning: No audio stream found or parsed. Output will be video-only.",
                  "Error: " + converted.reason().substr(0, converted.reason().size() - 1)}));
}

TEST_F(Conversion, APathThatLooksLikeAnOptionIsStillAFile) {
    // Both names are relative to the fixture's working directory; an absolute path would start
    // with a slash and hide the leading dash from the tools.
    fs::copy_file(clip("silent.mp4"), "-clip.mp4");
    fs::create_directory("-out");
    bool converted = false;
    const auto console = capture_console(
        [&](Console& sink) { converted = convert_video("-clip.mp4", "-out", options_for(sink)); });
    ASSERT_TRUE(converted) << console.err;
    EXPECT_EQ(test::lines_of(console.out),
              (std::vector<std::string>{
                  "Analyzing input file: -clip.mp4",
                  "Converting '-clip.mp4' to '-out/-clip_DR_compatible.mov'",
                  "Checked: DNxHR SQ 320×240, 10 fps constant, no sound, 0:00, 42 kB."}));
    // The "./" keeps the dash from coming first when this check hands the path to ffprobe.
    EXPECT_EQ(probe_field("./-out/-clip_DR_compatible.mov", "v:0", "codec_name"), "dnxhd");
}

TEST_F(Conversion, ProbesDescribeARealClip) {
    const auto video = get_video_info(clip("full_hd.mp4"));
    ASSERT_TRUE(video);
    // The probe's answer is ffprobe's JSON, in which the selected stream is the first entry of
    // "streams".
    const auto& stream = (*video)["streams"][0];
    EXPECT_EQ(stream["width"], 1920);
    EXPECT_EQ(stream["height"], 1080);
    EXPECT_EQ(stream["codec_name"], "h264");

    const auto audio = get_audio_info(clip("full_hd.mp4"));
    ASSERT_TRUE(audio);
    EXPECT_EQ((*audio)["streams"][0]["codec_name"], "aac");

    const auto silent = get_audio_info(clip("silent.mp4"));
    ASSERT_TRUE(silent);
    // A file without sound is a successful probe with nothing in it, unlike a failed probe; the
    // list may be empty or absent.
    EXPECT_TRUE(!silent->contains("streams") || (*silent)["streams"].empty());

    const auto duration = get_video_duration(clip("full_hd.mp4"));
    ASSERT_TRUE(duration);
    // The tolerance leaves room for sound that does not end exactly with the last picture.
    EXPECT_NEAR(*duration, 0.2, 0.05);
}

TEST_F(Conversion, ProbesOfAMissingFileReportAndReturnNothing) {
    const auto console = capture_console([](Console& sink) {
        EXPECT_FALSE(get_video_info("absent.mp4", {}, sink));
        EXPECT_FALSE(get_audio_info("absent.mp4", {}, sink));
        EXPECT_FALSE(get_video_duration("absent.mp4", {}, sink));
    });
    const auto lines = test::lines_of(console.err);
    // The lines come in the order of the calls: two for the video probe, two for the audio probe,
    // a blank one, and one for the duration. The prefixes differ between the probes, so each is
    // checked as it stands.
    ASSERT_EQ(lines.size(), 6u) << console.err;
    EXPECT_TRUE(lines[0].starts_with("Error running ffprobe: "));
    EXPECT_EQ(lines[1], "ffprobe Stderr: absent.mp4: No such file or directory");
    EXPECT_TRUE(lines[2].starts_with("Error running ffprobe: "));
    EXPECT_EQ(lines[3], "Stderr: absent.mp4: No such file or directory");
    EXPECT_EQ(lines[4], "");
    EXPECT_TRUE(
        lines[5].starts_with("Error getting video duration: Command 'ffprobe -v error "
                             "-show_entries format=duration"));
}

// A source none of whose pictures decode gives an empty output: the reason says so, with the
// decoder's first complaint where it made one.
TEST(NothingDecoded, SaysSoWithTheDecodersComplaint) {
    const std::string empty =
        "Output file is empty, nothing was encoded (check -ss / -t / -frames "
        "parameters if used)\n";
    // The decoder's tag in brackets and the full stop are taken off before the complaint goes into
    // the parentheses.
    EXPECT_EQ(nothing_decoded_text("[svq3 @ 0x55d466dc2e00] Missing reference frame.\n" + empty),
              "ffmpeg decoded no picture of the source (Missing reference frame)");
    EXPECT_EQ(nothing_decoded_text(empty), "ffmpeg decoded no picture of the source");
    // A complaint alone is not enough: without ffmpeg's remark about the empty output, pictures
    // may well have been decoded, and the text stays empty.
    EXPECT_EQ(nothing_decoded_text("[svq3 @ 0x55d466dc2e00] Missing reference frame.\n"), "");
}

// The cases fix which line wins. Progress and size lines, "Conversion failed!" and general
// follow-up errors give way to a more specific line, and its bracketed tag is removed. A line that
// matches no known error is still used if nothing better exists, as is a follow-up error standing
// alone. An empty answer means that the log holds no reason.
TEST(FfmpegErrorLine, FindsTheLineThatSaysWhy) {
    const struct {
        std::string log;
        std::string line;
    } cases[] = {
        {"Input #0, mov\n  Stream #0:0: Video: h264\n"
         "[mov @ 0x55d0c1a2b340] Error writing packet: No space left on device\n"
         "frame=  120 fps= 40 q=-0.0 size=  20480kB time=00:00:04.80 bitrate=N/A\r"
         "video:20480kB audio:0kB\nConversion failed!\n",
         "Error writing packet: No space left on device"},
        {"Stream mapping:\nout.mov: Permission denied\n", "out.mov: Permission denied"},
        {"something odd happened\nframe=1\n", "something odd happened"},
        // ffmpeg's last words only say that it gave up; the line before says why.
        {"[mpeg2video @ 0x5606780529c0] Invalid frame dimensions 0x0.\n"
         "Error while decoding stream #0:3: Invalid data found when processing input\n"
         "Error marking filters as finished\nConversion failed!\n",
         "Error while decoding stream #0:3: Invalid data found when processing input"},
        {"[dnxhd @ 0x56125d896a00] Input dimensions too small, input must be at least 256x120\n"
         "[dnxhd @ 0x56125d6aaf80] ff_frame_thread_encoder_init failed\n"
         "Error initializing output stream 0:0 -- Error while opening encoder for output stream "
         "#0:0 - maybe incorrect parameters such as bit_rate, rate, width or height\n",
         "Input dimensions too small, input must be at least 256x120"},
        {"Error marking filters as finished\n", "Error marking filters as finished"},
        // A log cut short mid-encode ends in the description of the output, which says nothing.
        {"Output #0, mov, to 'out.mov':\n  Metadata:\n    encoder         : Lavf59.27.100\n"
         "  Stream #0:1: Audio: pcm_s16le\n    Metadata:\n"
         "      encoder         : Lavc59.37.100 pcm_s16le\n"
         "      compatible_brands: isomiso2avc1mp41\n"
         "Stream mapping:\n  Stream #0:0 -> #0:0 (h264 (native) -> dnxhd (native))\n"
         "frame=   10 fps=0.0 q=0.0 size=       0kB time=00:00:00.40 bitrate=   0.0kbits/s\n",
         ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ffmpeg_error_line(c.log), c.line) << c.log;
    }
}

// The byte of the first complaint that names one, and the progress lines around the first
// complaint; ffmpeg writes its progress lines with CR between them.
TEST(DamageText, NamesWhereTheSourceFirstFails) {
    const std::string progress_1 =
        "frame=   25 fps=0.0 q=1.0 size=  512kB time=00:00:01.62 bitrate=2578.2kbits/s\r";
    const std::string progress_3 =
        "frame=   75 fps= 50 q=1.0 size= 1512kB time=00:00:03.04 bitrate=2578.2kbits/s\r";
    // 0x51844 is 333,892 in decimal, the byte expected below.
    const std::string truncated =
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55f7] stream 1, offset 0x51844: "
        "partial file\n";
    // Names no byte. In the first case it comes before the truncation line, so it sets the time
    // while the byte is taken from the later line.
    const std::string decoding =
        "Error while decoding stream #0:0: Invalid data found when "
        "processing input\n";
    // The byte and the times are independent: either may be missing, and with neither the text is
    // empty. The h264 line about POCs stands between two progress lines and still gives nothing,
    // so not every decoder message counts as damage.
    const struct {
        std::string log;
        std::string text;
    } cases[] = {
        {progress_1 + decoding + truncated + progress_3,
         "damaged from byte 333,892 (between 0:01 and 0:04)"},
        {progress_1 + progress_3 + decoding, "damaged after 0:03"},
        {decoding + progress_3, "damaged before 0:04"},
        // At once, the demuxer's reading ahead may have met it anywhere.
        {decoding + "frame=    2 fps=0.0 q=0.0 size=  0kB time=00:00:00.08 bitrate=N/A\r", ""},
        {truncated, "damaged from byte 333,892"},
        {progress_1 + "[h264 @ 0x55f7] co located POCs unavailable\n" + progress_3, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining cases run after a mismatch, and the log printed tells which
        // one failed.
        EXPECT_EQ(damage_text(c.log), c.text) << c.log;
    }
}

}  // namespace
}  // namespace vc
