// What a conversion promises about its output: the file appears under its final name only when it
// is complete, it never replaces anything, and no encoder is left behind. Real ffmpeg throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pipeline/base/partial_file.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/tools/process.h"
#include "support.h"

// POSIX leaves the declaration of this variable to the program. It is passed to posix_spawn below
// so that the started program gets this test's environment, PATH included.
extern char** environ;

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::capture_console;
using test::names_in;
using test::options_for;
using test::probe_field;

// A minute of full HD, which keeps the encoder busy for far longer than any test waits; made
// once, by repeating one second.
const std::string& long_clip() {
    // The directory has to be declared before the path, because the path's initialiser writes into
    // it. Both are static, so the clip stays on disk for every test that asks for it.
    static const test::TempDir dir;
    static const std::string path = [] {
        const std::string second = dir / "second.mp4";
        test::make_clip(second, {.width = 1920,
                                 .height = 1080,
                                 .seconds = 1,
                                 .rate = 25,
                                 .audio = false,
                                 .extra = {"-preset", "ultrafast"}});
        const std::string minute = dir / "long.mp4";
        // The first pass plus 59 repeats make 60 seconds, and copying the stream avoids encoding a
        // minute of full HD.
        test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "59", "-i", second,
                        "-c", "copy", minute});
        return minute;
    }();
    return path;
}

// The ffmpeg that `parent` runs, once it has started (0 when none does within a minute).
pid_t encoder_of(pid_t parent) {
    pid_t encoder = 0;
    // Looks only among the children of `parent` and goes by name, so an ffprobe that runs first is
    // passed over. Running out of time is not reported separately: the 0 that remains is the only
    // sign, and callers must test for it before they signal the process.
    test::wait_until(
        [&] {
            for (const auto& [pid, name] : test::child_processes(parent)) {
                if (name == "ffmpeg") {
                    encoder = pid;
                }
            }
            return encoder != 0;
        },
        60s);
    return encoder;
}

// Gives each test a working directory and an empty output folder inside it. `cwd_` has to stay
// before `out_`, since members are initialised in the order of their declaration and `out_` is
// built from it.
class Output : public testing::Test {
  protected:
    void SetUp() override { fs::create_directory(out_); }
    test::ScopedWorkingDir cwd_;
    std::string out_ = cwd_.dir() / "out";
};

using Args = std::vector<std::string>;

// What one source keeps through a conversion: the source as ffmpeg arguments between the inputs
// and the output path, and the finished file's streams as ffprobe prints them.
struct KeptCase {
    std::string name;
    std::string file;  // the source's name, whose extension picks its container
    Args recipe;
    std::string video;  // "codec_name,profile,width,pix_fmt,color_transfer,color_primaries"
    std::string audio;  // "codec_name[,language]" per track, one per line
    // Says whether the source itself carries a timecode. The test checks this against the source
    // too, so that two empty timecodes cannot pass for one that was kept.
    bool timecode = false;
    std::string console_line = "";  // a line the conversion prints

    // GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
    // otherwise dump the object's bytes.
    friend void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
};

// Three pictures: 0.3 s at 10 a second. Recipes put this input first and the tones after it, so
// "-map 0" is the picture and "-map 1" and "-map 2" are the sound tracks.
const Args PICTURE = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=0.3"};
Args tone(int frequency) {
    return {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(frequency) + ":duration=0.3"};
}
// Joins argument lists so that recipes can be written as sums. The left side is taken by value, so
// constants such as PICTURE stay unchanged.
Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Kept : public Output, public testing::WithParamInterface<KeptCase> {};

TEST_P(Kept, InTheConvertedFile) {
    const auto& c = GetParam();
    const std::string input = cwd_.dir() / c.file;
    // The output path comes last because ffmpeg applies the options before it to that file. The
    // container follows from the extension of the case's file name.
    test::run_tool(Args{"ffmpeg", "-nostdin", "-v", "error", "-y"} + c.recipe + Args{input});

    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console(
        [&](Console& sink) { converted = convert_video(input, out_, options_for(sink)); });
    ASSERT_TRUE(converted) << converted.reason() << console.err;
    // Prints one line per selected stream, with the language tag at the end where there is one.
    // That is why only the case that sets languages expects ",eng" and ",fra" after its codecs.
    const auto streams = [&](const std::string& selector, const std::string& fields) {
        return test::run_tool({"ffprobe", "-v", "error", "-select_streams", selector,
                               "-show_entries", "stream=" + fields + ":stream_tags=language", "-of",
                               "csv=p=0", converted->path});
    };
    // ffprobe prints fields in its own order, not in the order asked for, so the width comes
    // before the pixel format in the expected text. The single line break also proves that there
    // is exactly one video stream: a cover picture carried over would add a second line.
    EXPECT_EQ(streams("v", "codec_name,profile,pix_fmt,width,color_transfer,color_primaries"),
              c.video + "\n");
    EXPECT_EQ(streams("a", "codec_name"), c.audio);
    EXPECT_EQ(streams("s", "codec_name"), "");
    const auto timecode = [](const std::string& path) {
        return test::strip_line(
            test::run_tool({"ffprobe", "-v", "error", "-show_entries", "stream_tags=timecode",
                            "-of", "csv=p=0", "-select_streams", "v", path}));
    };
    EXPECT_EQ(timecode(converted->path), timecode(input));
    EXPECT_EQ(timecode(input).empty(), !c.timecode);
    // The line breaks on both sides make this match a complete line and not a part of a longer
    // one.
    if (!c.console_line.empty()) {
        EXPECT_NE(console.out.find("\n" + c.console_line + "\n"), std::string::npos) << console.out;
    }
}

// Sets the video codec and pixel format as well as the sound codec, so a recipe that ends in it
// needs no other encoding options.
const Args AAC = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
// What the 8-bit sources come out as. The last two fields are the transfer and the primaries,
// which these sources leave untagged.
const std::string SQ_320 = "dnxhd,DNXHR SQ,320,yuv422p,unknown,unknown";

// The case names become test names, so they must be unique and made of letters, digits and
// underscores. Sound depth is chosen per track: in "deep_sound" the 24-bit PCM track stays at 24
// bits while the AAC track beside it becomes 16-bit. The FLAC source is encoded from 32-bit
// samples that hold 24 bits, and is expected as 24-bit PCM.
INSTANTIATE_TEST_SUITE_P(
    Sources, Kept,
    testing::Values(
        KeptCase{"two_sound_tracks", "two.mov",
                 PICTURE + tone(440) + tone(660) +
                     Args{"-map", "0", "-map", "1", "-map", "2", "-metadata:s:a:0", "language=eng",
                          "-metadata:s:a:1", "language=fra"} +
                     AAC,
                 SQ_320, "pcm_s16le,eng\npcm_s16le,fra\n"},
        KeptCase{"deep_sound", "recorder.mov",
                 PICTURE + tone(440) + tone(660) +
                     Args{"-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-pix_fmt",
                          "yuv420p", "-c:a:0", "pcm_s24le", "-c:a:1", "aac"},
                 SQ_320, "pcm_s24le\npcm_s16le\n"},
        KeptCase{"flac_24_bit", "flac.mkv",
                 PICTURE + tone(440) +
                     Args{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac", "-sample_fmt",
                          "s32"},
                 SQ_320, "pcm_s24le\n"},
        KeptCase{"hlg", "hlg.mkv",
                 PICTURE + tone(440) +
                     Args{"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt",
                          "yuv420p10le", "-color_trc", "arib-std-b67", "-color_primaries", "bt2020",
                          "-colorspace", "bt2020nc", "-c:a", "aac"},
                 "dnxhd,DNXHR HQX,320,yuv422p10le,arib-std-b67,bt2020", "pcm_s16le\n", false,
                 "HDR source (HLG): encoding as DNxHR HQX 10-bit to keep its bit depth."},
        KeptCase{"timecode", "camera.mov",
                 PICTURE + tone(440) + AAC + Args{"-timecode", "01:02:03:04"}, SQ_320,
                 "pcm_s16le\n", true},
        // The cover is larger than the picture, which would make ffmpeg's own choice take it.
        KeptCase{"cover_picture", "song.mp4",
                 PICTURE + tone(440) +
                     Args{"-f",
                          "lavfi",
                          "-i",
                          "color=c=red:size=640x480:duration=0.1",
                          "-map",
                          "0",
                          "-map",
                          "1",
                          "-map",
                          "2",
                          "-frames:v:1",
                          "1",
                          "-c:v:0",
                          "libx264",
                          "-pix_fmt:v:0",
                          "yuv420p",
                          "-c:v:1",
                          "mjpeg",
                          "-disposition:v:1",
                          "attached_pic",
                          "-c:a",
                          "aac"},
                 SQ_320, "pcm_s16le\n"}),
    [](const auto& info) { return info.param.name; });

// Finished files made with ffmpeg directly, held to what a conversion promised: DNxHR SQ,
// yuv422p and two 16-bit tracks, from a source of 0.3 s.
struct CheckCase {
    std::string name;
    Args recipe;       // ffmpeg arguments between the inputs and the output path
    std::string what;  // the reason of the failure, or the summary line when it passes
    // The cases are initialised by position, so one that sets `recorded` must also spell out the
    // empty warnings and the duration before it.
    std::vector<std::string> warnings = {};
    // The default equals the length of the generated inputs, so a case gets the warning about a
    // short file only when it raises this value.
    double source_duration = 0.3;
    std::string recorded = {};  // the source's creation_time
};

TEST_F(Output, CheckHoldsAFileToWhatWasPromised) {
    // The explicit maps are needed because ffmpeg by itself takes only one sound stream. The
    // "missing track" case uses a single tone to get the one track it wants.
    const Args two_tones =
        PICTURE + tone(440) + tone(660) + Args{"-map", "0", "-map", "1", "-map", "2"};
    const Args sq = {"-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p"};
    const std::string good_summary =
        "Checked: DNxHR SQ 320×240, 10 fps constant, 2 PCM tracks (16-bit), 0:00, 116 kB.";
    // A short file still passes: "cut short" expects the normal summary plus a warning, where 3.0
    // s promised less 0.3 s found gives the 2.7 s in the text. The other deviations are failures,
    // and each reason names the first thing found wrong. Sound tracks are numbered from 1 in these
    // messages.
    const CheckCase cases[] = {
        {"as promised", two_tones + sq + Args{"-c:a", "pcm_s16le"}, good_summary},
        {"cut short",
         two_tones + sq + Args{"-c:a", "pcm_s16le"},
         good_summary,
         {"2.7 s shorter than its source"},
         3.0},
        {"not DNxHR", two_tones + Args{"-c:v", "mjpeg", "-c:a", "pcm_s16le"},
         "it has no DNxHR video"},
        {"wrong profile",
         two_tones + Args{"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p", "-c:a",
                          "pcm_s16le"},
         "its video is DNXHR LB, not DNxHR SQ"},
        {"missing track", PICTURE + tone(440) + sq + Args{"-c:a", "pcm_s16le"},
         "it has 1 sound track, not 2"},
        {"sound not PCM", two_tones + sq + Args{"-c:a", "aac"},
         "its sound track 1 is aac, not pcm_s16le"},
        {"recording date kept",
         two_tones + sq +
             Args{"-c:a", "pcm_s16le", "-metadata", "creation_time=2026-06-01T10:11:12Z"},
         good_summary,
         {},
         0.3,
         "2026-06-01T10:11:12Z"},
        {"recording date lost",
         two_tones + sq + Args{"-c:a", "pcm_s16le"},
         "it lost its source's recording date (creation_time 2026-06-01T10:11:12Z)",
         {},
         0.3,
         "2026-06-01T10:11:12Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = out_ + "/made.mov";
        test::run_tool(Args{"ffmpeg", "-nostdin", "-v", "error", "-y"} + c.recipe + Args{file});
        std::vector<std::string> warnings;
        // By position these are the profile, the pixel format, one codec per sound track and the
        // source's duration. The two fields set afterwards are the recording date to look for and
        // the kind, which is held by address.
        ExpectedOutput expected{
            "dnxhr_sq", "yuv422p", {"pcm_s16le", "pcm_s16le"}, c.source_duration};
        expected.recorded = parse_creation_time(c.recorded);
        expected.kind = &edit_kind();
        const auto checked = check_output(file, expected, warnings);
        // One comparison covers both outcomes: a file that passes is compared by its summary and
        // one that fails by its reason. A case that wrongly passes or fails therefore shows the
        // text it got.
        EXPECT_EQ(checked ? summary_line(*checked) : checked.reason(), c.what);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// A sound file's WAV, promised as 16-bit mono at 44.1 kHz.
TEST_F(Output, CheckHoldsASoundFileToWhatWasPromised) {
    // The sine source is mono at 44.1 kHz unless told otherwise, which matches the promise. Its
    // 0.3 s of 16-bit samples take 0.3 × 44100 × 2 = 26460 bytes, and with the header that rounds
    // to the 27 kB in the summary.
    const Args mono = tone(440);
    const std::string good_summary = "Checked: PCM 16-bit WAV, 44.1 kHz mono, 0:00, 27 kB.";
    // The files all get a .wav name, but "-f" overrides what the extension implies. The FLAC and
    // Matroska cases thus show that the container is judged by its content, and that this comes
    // before the number of tracks.
    const CheckCase cases[] = {
        {"as promised", mono + Args{"-c:a", "pcm_s16le"}, good_summary},
        {"cut short",
         mono + Args{"-c:a", "pcm_s16le"},
         good_summary,
         {"2.7 s shorter than its source"},
         3.0},
        {"deeper", mono + Args{"-c:a", "pcm_s24le"}, "its sound is pcm_s24le, not pcm_s16le"},
        {"resampled", mono + Args{"-c:a", "pcm_s16le", "-ar", "48000"},
         "its sound is at 48 kHz, not 44.1 kHz"},
        {"stereo", mono + Args{"-c:a", "pcm_s16le", "-ac", "2"}, "its sound is stereo, not mono"},
        {"not a WAV", mono + Args{"-c:a", "flac", "-f", "flac"}, "it is not a WAV file"},
        {"two tracks",
         mono + tone(660) + Args{"-map", "0", "-map", "1", "-c:a", "pcm_s16le", "-f", "matroska"},
         "it is not a WAV file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = out_ + "/made.wav";
        test::run_tool(Args{"ffmpeg", "-nostdin", "-v", "error", "-y"} + c.recipe + Args{file});
        std::vector<std::string> warnings;
        // Nothing is promised about video here, so the profile and pixel format keep their
        // defaults and `sound_only` selects the checks for a sound file.
        ExpectedOutput expected{.audio_codecs = {"pcm_s16le"},
                                .source_duration = c.source_duration,
                                .kind = &edit_kind(),
                                .audio_sample_rate = 44100,
                                .audio_channels = 1,
                                .sound_only = true};
        const auto checked = check_output(file, expected, warnings);
        EXPECT_EQ(checked ? summary_line(*checked) : checked.reason(), c.what);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// A 20 MB filesystem of its own, when this test may mount one (as root).
class SmallDisk {
  public:
    SmallDisk() {
        // A failed mount is not an error here: `mounted_` stays false and the tests skip
        // themselves. The folder lies in the current directory, so the object must be created
        // after the fixture has set that directory, as a local variable in a test body is.
        fs::create_directory(path_);
        mounted_ =
            vc::run_captured({"mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", path_}).outcome ==
            ToolExit::succeeded;
    }
    ~SmallDisk() {
        if (mounted_) {
            // The lazy unmount detaches the disk even if something still has a file open on it. It
            // runs at the end of the test body, before the fixture is destroyed.
            vc::run_captured({"umount", "-l", path_});
        }
    }
    // A copy would unmount the same path a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_ = fs::current_path() / "small";
    bool mounted_ = false;
};

TEST_F(Output, ASmallDiskIsRefusedBeforeTheEncoderOrReportedFull) {
    const SmallDisk disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a 20 MB tmpfs is not permitted here";
    }
    // Two seconds of full HD in DNxHR SQ, with its sound, take about 30.6 MB.
    const std::string large = cwd_.dir() / "large.mp4";
    test::make_clip(large, {.width = 1920,
                            .height = 1080,
                            .seconds = 2,
                            .rate = 25,
                            .extra = {"-preset", "ultrafast"}});
    Result<ConvertedFile> converted = Failure{};
    auto console = capture_console(
        [&](Console& sink) { converted = convert_video(large, disk.path(), options_for(sink)); });
    // The mount's 20m means 20 × 1024 × 1024 = 20971520 bytes, which the message gives in decimal
    // units as 21.0 MB.
    EXPECT_EQ(converted.reason(), "Not enough space in '" + disk.path() +
                                      "': the file needs about 30.6 MB and 21.0 MB are free.");
    // No log file means that the refusal came before the encoder was started, and not from a write
    // that failed.
    EXPECT_FALSE(fs::exists("ffmpeg_output.log")) << "ffmpeg was started";
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{});

    // A file that fits, on a disk that something else fills once the encoder has started.
    const std::string small = cwd_.dir() / "small.mp4";
    test::make_clip(small, {.seconds = 1});
    ConvertOptions options;
    options.on_encode_start = [&](std::optional<double>) {
        const auto space = fs::space(disk.path());
        // Takes all the free space but 16 KiB, so the encoder, which is already running, soon
        // fails to write. The message must then blame the disk, and the filler must be the only
        // file left.
        test::write_file(disk.path() + "/filler", std::string(space.available - 16384, 'x'));
    };
    console = capture_console([&](Console& sink) {
        converted = convert_video(small, disk.path(), options_for(sink, options));
    });
    EXPECT_EQ(converted.reason(),
              "Not enough space in '" + disk.path() +
                  "': the disk filled up during the conversion, and the unfinished file was "
                  "removed.")
        << console.err;
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"filler"});
}

// Two encodes at once into one disk that holds only one of them: the second is refused while the
// first, which has not yet written a byte, keeps its estimate.
TEST_F(Output, EncodesUnderWayKeepTheirSpaceFromTheNext) {
    const SmallDisk disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a 20 MB tmpfs is not permitted here";
    }
    // A second of full HD in DNxHR SQ, with its sound, takes about 15.3 MB.
    const std::string clip = cwd_.dir() / "clip.mp4";
    test::make_clip(clip, {.width = 1920,
                           .height = 1080,
                           .seconds = 1,
                           .rate = 25,
                           .extra = {"-preset", "ultrafast"}});
    Result<ConvertedFile> second = Failure{};
    ConvertOptions options;
    // The second conversion runs inside the first one's start callback, so the first is certain to
    // be under way and cannot finish before the second has its answer. It gets its own log and
    // progress files so as not to overwrite those of the first.
    options.on_encode_start = [&](std::optional<double>) {
        ConvertOptions beside;
        beside.log_path = "beside.log";
        beside.progress_path = "beside_progress.log";
        capture_console([&](Console& sink) {
            second = convert_video(clip, disk.path(), options_for(sink, beside));
        });
    };
    Result<ConvertedFile> first = Failure{};
    const auto console = capture_console([&](Console& sink) {
        first = convert_video(clip, disk.path(), options_for(sink, options));
    });

    EXPECT_TRUE(first) << first.reason() << console.err;
    // Either file would fit alone, but two need 2 × 15.3 = 30.6 MB and the disk holds 21.0. The
    // reason must mention the space set aside for the other encode, since the free space alone
    // would look sufficient.
    EXPECT_TRUE(second.reason().starts_with("Not enough space in '" + disk.path() + "'"))
        << second.reason();
    EXPECT_NE(second.reason().find("of which the files being converted beside it still need "
                                   "about 15.3 MB"),
              std::string::npos)
        << second.reason();
}

TEST_F(Output, AnEncoderThatDiesLeavesNothingBehind) {
    ConvertOptions options;
    std::jthread killer;
    options.on_encode_start = [&](std::optional<double>) {
        // The waiting is done on a thread of its own so that the callback returns at once and the
        // conversion goes on. The thread is joined when `killer` is destroyed at the end of the
        // test.
        killer = std::jthread([&] {
            // In the middle of its work: once it has written some of the file.
            const pid_t encoder = encoder_of(::getpid());
            test::wait_until([&] { return test::bytes_in(out_) > 0; }, 60s);
            // A process id of 0 must not reach kill(), which would then signal the whole process
            // group, this test included.
            if (encoder > 0) {
                ::kill(encoder, SIGKILL);
            }
        });
    };
    Result<ConvertedFile> converted = Failure{};
    capture_console([&](Console& sink) {
        converted = convert_video(long_clip(), out_, options_for(sink, options));
    });
    EXPECT_FALSE(converted);
    // The log ends in the middle of its work: only the signal says why.
    EXPECT_EQ(converted.reason(),
              "ffmpeg was killed by signal 9 (SIGKILL) while converting '" + long_clip() + "'.");
    EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

TEST_F(Output, AFileAppearingAtTheChosenNameIsKept) {
    const std::string input = cwd_.dir() / "clip.mp4";
    test::make_clip(input);
    ConvertOptions options;
    options.on_encode_start = [&](std::optional<double>) {
        // The file appears after the encoder has started, so a check of the name made only before
        // the encode would miss it. The finished file has to move on to the next free name and
        // leave this one's content alone.
        test::write_file(out_ + "/clip_DR_compatible.mov", "the user's file");
    };
    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console(
        [&](Console& sink) { converted = convert_video(input, out_, options_for(sink, options)); });
    ASSERT_TRUE(converted) << converted.reason();
    EXPECT_EQ(converted->path, out_ + "/clip_DR_compatible_1.mov");
    EXPECT_EQ(test::read_file(out_ + "/clip_DR_compatible.mov"), "the user's file");
    EXPECT_EQ(probe_field(converted->path, "v:0", "codec_name"), "dnxhd");
    EXPECT_EQ(names_in(out_),
              (std::vector<std::string>{"clip_DR_compatible.mov", "clip_DR_compatible_1.mov"}));
    EXPECT_NE(console.err.find("Warning: Output file '" + out_ +
                               "/clip_DR_compatible.mov' already exists. Trying '" + out_ +
                               "/clip_DR_compatible_1.mov'."),
              std::string::npos)
        << console.err;
}

TEST_F(Output, NoEncoderOutlivesAKilledProgram) {
    const std::string user = VC_TOOL_USER;
    const std::string input = long_clip();
    // posix_spawn wants pointers to non-const characters, hence the casts. The strings belong to
    // `user`, `input` and `out_`, which all live past the call, and the null pointer ends the
    // list.
    char* const argv[] = {const_cast<char*>(user.c_str()), const_cast<char*>("convert"),
                          const_cast<char*>(input.c_str()), const_cast<char*>(out_.c_str()),
                          nullptr};
    // Its console would only clutter the test's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t program = 0;
    // posix_spawn returns an error number instead of setting errno, so 0 is success.
    ASSERT_EQ(::posix_spawn(&program, argv[0], &quiet, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    const pid_t encoder = encoder_of(program);
    ASSERT_GT(encoder, 0);

    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // The encoder was a child of the killed program and not of this test, so it cannot be waited
    // for with waitpid and is watched by its process id instead. SIGKILL cannot be caught, so the
    // program had no chance to stop the encoder itself.
    EXPECT_TRUE(test::process_ends_within(encoder, 30)) << "the encoder outlived the program";
    EXPECT_FALSE(fs::exists(out_ + "/long_DR_compatible.mov"));
    // With the program and its tools gone, nothing holds the unfinished file's lock: the next
    // run's sweep removes it.
    std::size_t removed = 0;
    capture_console([&](Console& sink) { removed = remove_stale_partial_files(out_, sink); });
    // Exactly one file is removed: the partial file the encoder was writing, which the killed
    // program could not clean up.
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

}  // namespace
}  // namespace vc
