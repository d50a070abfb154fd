// Footage as cameras make it: interlaced pictures stay interlaced where DNxHD can hold them and
// are deinterlaced elsewhere, more than 8 bits keep 10, and a folder's earlier outputs are left
// alone. Real ffmpeg and ffprobe on clips made here; MediaInfo too where it is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pipeline/convert/converter.h"
#include "pipeline/convert/plan.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/kinds.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/tools/process.h"
#include "pipeline/upload/upload_kind.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using test::capture_console;
using test::options_for;

Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ffmpeg's test picture as an input: `size`, `rate` frames/s, for `seconds`.
Args picture(const std::string& size, const std::string& rate, double seconds) {
    return {"-f", "lavfi", "-i",
            "testsrc2=size=" + size + ":rate=" + rate + ":duration=" + std::to_string(seconds)};
}

// Output options that mark the frames as interlaced ("tff", "bff"), as a camera's would be.
Args fields(const std::string& order) {
    return {"-vf", "setfield=" + order};
}

Args tone(double seconds) {
    return {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=" + std::to_string(seconds)};
}

// How the first decoded frame of `path` is scanned: "progressive", "tff" or "bff".
std::string first_frame_scan(const std::string& path) {
    const std::string frame = test::strip_line(test::run_tool(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
         "-show_entries", "frame=interlaced_frame,top_field_first", "-of", "csv=p=0", path}));
    return frame.starts_with("0") ? "progressive" : frame == "1,1" ? "tff" : "bff";
}

// What MediaInfo reads from the file's video: "DNxHD 145|Interlaced|BFF|8"; nothing when
// MediaInfo is not installed.
std::optional<std::string> mediainfo_of(const std::string& path) {
    const auto result = run_captured(
        {"mediainfo", "--Inform=Video;%Format_Commercial_IfAny%|%ScanType%|%ScanOrder%|%BitDepth%",
         path});
    if (result.outcome == ToolExit::not_found) {
        return std::nullopt;
    }
    return test::strip_line(result.out);
}

struct FootageCase {
    std::string name;
    std::string file;  // the clip; its extension picks the container
    Args recipe;       // ffmpeg's inputs and output options for it
    std::string quality;
    std::string format;   // of the plan, for people: "DNxHD 120"
    std::string profile;  // as ffprobe names it
    std::string pix_fmt;
    std::string scan;       // of the first decoded frame of the output
    std::string mediainfo;  // format, scan type, scan order and bit depth as MediaInfo reads them
    Args notes;             // the console lines that say what was done to keep the footage
    std::string summary;    // the start of the "Checked:" line

    friend void PrintTo(const FootageCase& c, std::ostream* os) { *os << c.name; }
};

class CameraFootage : public testing::TestWithParam<FootageCase> {
  protected:
    test::ScopedWorkingDir cwd_;
};

TEST_P(CameraFootage, IsKeptAsShot) {
    const auto& c = GetParam();
    const std::string input = cwd_.dir() / c.file;
    test::run_tool(Args{"ffmpeg", "-nostdin", "-v", "error", "-y"} + c.recipe + Args{input});

    const ConversionPlan plan = plan_conversion(probe_source(input, false), c.quality);
    EXPECT_EQ(format_name(plan), c.format);
    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video(input, cwd_.dir().str() + "/", options_for(sink, c.quality));
    });
    ASSERT_TRUE(converted) << converted.reason() << "\n" << console.err;

    const auto lines = test::lines_of(console.out);
    ASSERT_EQ(lines.size(), c.notes.size() + 3) << console.out;
    EXPECT_EQ(Args(lines.begin() + 1, lines.end() - 2), c.notes);
    EXPECT_TRUE(lines.back().starts_with(c.summary)) << lines.back();
    const std::string output = converted->path;
    EXPECT_EQ(test::probe_field(output, "v:0", "profile"), c.profile);
    EXPECT_EQ(test::probe_field(output, "v:0", "pix_fmt"), c.pix_fmt);
    EXPECT_EQ(first_frame_scan(output), c.scan);
    if (const auto read = mediainfo_of(output)) {
        EXPECT_EQ(*read, c.mediainfo);
    }
    // DNxHD frames have a fixed size for each rate, so the estimate is close even for a few. (For
    // the small DNxHR pictures the container's fixed allowance would outweigh a few frames.)
    ASSERT_TRUE(plan.estimated_bytes);
    if (plan.dnxhd_rate > 0) {
        const double size = static_cast<double>(fs::file_size(output));
        EXPECT_NEAR(static_cast<double>(*plan.estimated_bytes) / size, 1.0, 0.1);
    }
}

const std::string FIELDS_KEPT = " to keep its fields.";

INSTANTIATE_TEST_SUITE_P(
    Sources, CameraFootage,
    testing::Values(
        FootageCase{
            "broadcast_1080i50_top_first",
            "broadcast.ts",
            picture("1920x1080", "25", 0.12) + tone(0.12) + fields("tff") +
                Args{"-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-c:a", "mp2",
                     "-shortest"},
            "medium",
            "DNxHD 120",
            "DNXHD",
            "yuv422p",
            "tff",
            "DNxHD 120|Interlaced|TFF|8",
            {"Interlaced source (top field first): encoding as DNxHD 120 1920×1080i" + FIELDS_KEPT},
            "Checked: DNxHD 120 1920×1080i, 25 fps, top field first, 1 PCM track (16-bit)"},
        FootageCase{"avchd_1080i60_bottom_first",
                    "camcorder.mts",
                    picture("1920x1080", "30000/1001", 0.1) + fields("bff") +
                        Args{"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "bff=1",
                             "-pix_fmt", "yuv420p"},
                    "high",
                    "DNxHD 220",
                    "DNXHD",
                    "yuv422p",
                    "bff",
                    "DNxHD 220|Interlaced|BFF|8",
                    {"Interlaced source (bottom field first): encoding as DNxHD 220 1920×1080i" +
                     FIELDS_KEPT},
                    "Checked: DNxHD 220 1920×1080i, 29.97 fps, bottom field first, no sound"},
        // This libx264 cannot make 10-bit interlaced pictures that ffmpeg reads back; a recorder's
        // ProRes is the same case.
        FootageCase{
            "recorder_10_bit_1080i50",
            "recorder.mov",
            picture("1920x1080", "25", 0.12) + fields("tff") +
                Args{"-c:v", "prores_ks", "-profile:v", "2", "-flags", "+ildct", "-top", "1",
                     "-pix_fmt", "yuv422p10le"},
            "medium",
            "DNxHD 185x",
            "DNXHD",
            "yuv422p10le",
            "tff",
            "DNxHD 185x|Interlaced|TFF|10",
            {"Interlaced source (top field first): encoding as DNxHD 185x 1920×1080i" + FIELDS_KEPT,
             "10-bit source: encoding as DNxHD 185x 10-bit to keep its bit depth."},
            "Checked: DNxHD 185x 1920×1080i, 25 fps, top field first, no sound"},
        FootageCase{"dv_576i50_bottom_first",
                    "dv.mpg",
                    picture("720x576", "25", 0.2) + tone(0.2) + fields("bff") +
                        Args{"-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "0", "-c:a",
                             "mp2", "-shortest"},
                    "medium",
                    "DNxHR SQ",
                    "DNXHR SQ",
                    "yuv422p",
                    "progressive",
                    "DNxHR SQ|Progressive||8",
                    {"Interlaced source (bottom field first, 720×576 at 25 fps): deinterlaced, as "
                     "only 1920×1080 at 25 or 29.97 fps can stay interlaced (as DNxHD)."},
                    "Checked: DNxHR SQ 720×576, 25 fps constant, deinterlaced, 1 PCM track"},
        FootageCase{"progressive_1080p",
                    "phone.mp4",
                    picture("1920x1080", "25", 0.12) +
                        Args{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                    "medium",
                    "DNxHR SQ",
                    "DNXHR SQ",
                    "yuv422p",
                    "progressive",
                    "DNxHR SQ|Progressive||8",
                    {},
                    "Checked: DNxHR SQ 1920×1080, 25 fps constant, no sound"},
        FootageCase{"log_10_bit_hevc",
                    "slog.mp4",
                    picture("320x240", "25", 0.2) + Args{"-c:v", "libx265", "-x265-params",
                                                         "log-level=error", "-pix_fmt",
                                                         "yuv420p10le", "-color_trc", "log316"},
                    "medium",
                    "DNxHR HQX",
                    "DNXHR HQX",
                    "yuv422p10le",
                    "progressive",
                    "DNxHR HQX|Progressive||10",
                    {"10-bit source: encoding as DNxHR HQX 10-bit to keep its bit depth."},
                    "Checked: DNxHR HQX 320×240, 25 fps constant, no sound"},
        FootageCase{"h264_10_bit_422",
                    "intra.mov",
                    picture("320x240", "25", 0.2) +
                        Args{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv422p10le"},
                    "low",
                    "DNxHR HQX",
                    "DNXHR HQX",
                    "yuv422p10le",
                    "progressive",
                    "DNxHR HQX|Progressive||10",
                    {"10-bit source: encoding as DNxHR HQX 10-bit to keep its bit depth."},
                    "Checked: DNxHR HQX 320×240, 25 fps constant, no sound"}),
    [](const auto& info) { return info.param.name; });

// The decisions of the plan for what the clips above do not reach: every DNxHD rate, the field
// orders ffmpeg names, and the sizes and rates that cannot stay interlaced.
TEST(InterlacedPlan, FollowsSizeRateQualityAndDepth) {
    struct Case {
        std::string quality;
        std::string size;
        std::string rate;
        std::string field_order;
        std::string pix_fmt;
        std::string format;  // format_name
        Scan scan;
        std::string video_arguments;
        std::string average = "same";  // avg_frame_rate: "same" as the rate, "" for none
    };
    const std::string bwdif_bottom = "-vf bwdif=mode=send_frame:parity=bff:deint=all";
    const Case cases[] = {
        {"low", "1920x1080", "25/1", "tt", "yuv420p", "DNxHD 120", Scan::top_field_first,
         "-b:v 120M -flags +ildct -top 1 -vf scale=interl=1"},
        {"medium", "1920x1080", "30000/1001", "bb", "yuv420p", "DNxHD 145",
         Scan::bottom_field_first, "-b:v 145M -flags +ildct -top 0 -vf scale=interl=1"},
        {"high", "1920x1080", "25/1", "tb", "yuv420p", "DNxHD 185", Scan::top_field_first,
         "-b:v 185M -flags +ildct -top 1 -vf scale=interl=1"},
        {"archive", "1920x1080", "30000/1001", "bt", "yuv420p", "DNxHD 220x",
         Scan::bottom_field_first, "-b:v 220M -flags +ildct -top 0 -vf scale=interl=1"},
        // 145 has no 10-bit form.
        {"medium", "1920x1080", "30000/1001", "tt", "yuv422p10le", "DNxHD 220x",
         Scan::top_field_first, "-b:v 220M -flags +ildct -top 1 -vf scale=interl=1"},
        {"medium", "1440x1080", "25/1", "bb", "yuv420p", "DNxHR SQ", Scan::progressive,
         bwdif_bottom},
        {"medium", "720x480", "30000/1001", "bb", "yuv411p", "DNxHR SQ", Scan::progressive,
         bwdif_bottom},
        // Coded as fields: the nominal rate is of fields, whole frames come at half of it.
        {"medium", "1920x1080", "50/1", "tt", "yuv420p", "DNxHD 120", Scan::top_field_first,
         "-b:v 120M -flags +ildct -top 1 -vf scale=interl=1", "25/1"},
        {"medium", "1920x1080", "60000/1001", "bb", "yuv420p", "DNxHD 145",
         Scan::bottom_field_first, "-b:v 145M -flags +ildct -top 0 -vf scale=interl=1",
         "30000/1001"},
        {"medium", "1920x1080", "50/1", "tt", "yuv420p", "DNxHD 120", Scan::top_field_first,
         "-b:v 120M -flags +ildct -top 1 -vf scale=interl=1", ""},
        // Whole interlaced frames at 50 a second: no format has them, so they are deinterlaced.
        {"medium", "1920x1080", "50/1", "tt", "yuv420p", "DNxHR SQ", Scan::progressive,
         "-vf bwdif=mode=send_frame:parity=tff:deint=all", "50/1"},
        {"high", "1920x1080", "24000/1001", "bb", "yuv420p10le", "DNxHR HQX", Scan::progressive,
         bwdif_bottom},
        {"medium", "1920x1080", "25/1", "progressive", "yuv420p", "DNxHR SQ", Scan::progressive,
         ""},
        {"medium", "1920x1080", "25/1", "unknown", "yuv420p", "DNxHR SQ", Scan::progressive, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality + " " + c.size + " " + c.rate + " " + c.field_order);
        const auto x = c.size.find('x');
        SourceInfo source;
        source.video = nlohmann::json{
            {"streams",
             nlohmann::json::array({{{"index", 0},
                                     {"codec_type", "video"},
                                     {"width", std::stoi(c.size.substr(0, x))},
                                     {"height", std::stoi(c.size.substr(x + 1))},
                                     {"r_frame_rate", c.rate},
                                     {"avg_frame_rate", c.average == "same" ? c.rate : c.average},
                                     {"pix_fmt", c.pix_fmt},
                                     {"field_order", c.field_order},
                                     {"duration", "60.0"}}})}};
        source.audio = nlohmann::json{{"streams", nlohmann::json::array()}};
        const ConversionPlan plan = plan_conversion(source, c.quality);
        EXPECT_EQ(format_name(plan), c.format);
        EXPECT_EQ(plan.scan, c.scan);
        EXPECT_EQ(plan.deinterlaced, c.video_arguments.starts_with("-vf bwdif"));
        EXPECT_EQ(join_command(plan.video_arguments), c.video_arguments);
    }
}

TEST(BitDepth, ComesFromTheRawSampleSizeElseThePixelFormat) {
    const std::pair<nlohmann::json, int> cases[] = {
        {{{"pix_fmt", "yuv420p"}}, 8},
        {{{"pix_fmt", "yuv420p10le"}}, 10},
        {{{"pix_fmt", "yuv422p10be"}}, 10},
        {{{"pix_fmt", "gbrp12le"}}, 12},
        {{{"pix_fmt", "gray10le"}}, 10},
        {{{"pix_fmt", "p010le"}}, 10},
        {{{"pix_fmt", "p210le"}}, 10},
        {{{"pix_fmt", "rgb48le"}}, 16},
        {{{"pix_fmt", "x2rgb10le"}}, 10},
        {{{"pix_fmt", "nv12"}}, 8},
        {{{"pix_fmt", "rgb565le"}}, 8},
        {{{"pix_fmt", "yuvj422p"}}, 8},
        {{{"pix_fmt", ""}}, 8},
        {nlohmann::json::object(), 8},
        // The decoder may widen the picture; the coded samples say what it holds.
        {{{"pix_fmt", "yuv420p10le"}, {"bits_per_raw_sample", "8"}}, 8},
        {{{"pix_fmt", "yuv420p"}, {"bits_per_raw_sample", "N/A"}}, 8},
        {{{"pix_fmt", "yuv422p10le"}, {"bits_per_raw_sample", "10"}}, 10},
    };
    for (const auto& [stream, bits] : cases) {
        EXPECT_EQ(video_bit_depth(stream), bits) << stream.dump();
    }
}

TEST(OutputNames, AreThoseThisProgramGives) {
    for (const char* name :
         {"clip_DR_compatible.mov", "recoded_clip_DR_compatible.mov", "clip_DR_compatible_2.mov",
          "a_b_DR_compatible_10.mov", "clip_upload.mp4", "clip_upload_1.mp4"}) {
        EXPECT_TRUE(is_output_name(name)) << name;
    }
    for (const char* name :
         {"clip.mov", "clip_DR_compatible.mp4", "clip_DR_compatible_.mov",
          "clip_DR_compatible_x.mov", "_DR_compatible.mov", "clip_DR_compatible_2_3.mov",
          "clip_DR_compatible.mov.mkv", "clip_upload.mov", "_upload.mp4", "clip_upload_x.mp4",
          "clip_DR_compatible.mp4", "clip_upload_DR.mp4"}) {
        EXPECT_FALSE(is_output_name(name)) << name;
    }
    EXPECT_EQ(skipped_text(1), "Skipped 1 file that is already converted.");
    EXPECT_EQ(skipped_text(3), "Skipped 3 files that are already converted.");
}

// A camera card's folder that also holds outputs of an earlier run, editing and upload copies:
// only what was shot is converted. A file named like an output but holding something else is a
// source like any other.
TEST(FolderWithEarlierOutputs, GivesOnlyTheSources) {
    const test::TempDir dir;
    test::make_clip(dir / "clip.mp4");
    const auto converted = [&](const OutputKind& kind) {
        Result<ConvertedFile> result = Failure{};
        ConvertOptions options;
        options.kind = &kind;
        capture_console([&](Console& sink) {
            result = convert_video(dir / "clip.mp4", dir.str(), options_for(sink, options));
        });
        return result;
    };
    const auto edited = converted(edit_kind());
    ASSERT_TRUE(edited) << edited.reason();
    const auto uploaded = converted(upload_kind());
    ASSERT_TRUE(uploaded) << uploaded.reason();
    // Second outputs under the counter names, and same-named files that are not ours: DNxHR with
    // AAC, MPEG-4 Part 2 in an .mp4, H.264 and AAC in Matroska.
    fs::copy_file(edited->path, dir / "recoded_clip_DR_compatible_1.mov");
    fs::copy_file(uploaded->path, fs::path(uploaded->path).replace_filename("clip_upload_1.mp4"));
    test::make_clip(dir / "other_DR_compatible.mov");
    test::make_clip(dir / "mpeg4_upload.mp4", {.extra = {"-c:v", "mpeg4"}});
    test::make_clip(dir / "matroska.mkv", {.extra = {"-c:a", "aac"}});
    fs::rename(dir / "matroska.mkv", dir / "matroska_upload.mp4");

    const FolderVideos found = videos_to_convert_in(dir.str());
    EXPECT_EQ(found.files, (std::vector<std::string>{dir / "clip.mp4", dir / "matroska_upload.mp4",
                                                     dir / "mpeg4_upload.mp4",
                                                     dir / "other_DR_compatible.mov"}));
    EXPECT_EQ(found.already_converted, 4u);
}

// The output check holds a DNxHD file to its rate and to the scan of its source.
TEST(DnxhdCheck, FailsTheWrongRateOrFieldOrder) {
    const test::TempDir dir;
    const std::string file = dir / "made.mov";
    const auto make = [&](const Args& video) {
        test::run_tool(Args{"ffmpeg", "-nostdin", "-v", "error", "-y"} +
                       picture("1920x1080", "25", 0.08) + fields("tff") +
                       Args{"-c:v", "dnxhd", "-pix_fmt", "yuv422p"} + video + Args{file});
    };
    const auto check = [&](int rate, Scan scan) {
        std::vector<std::string> warnings;
        ExpectedOutput expected{"dnxhd", "yuv422p", {}, 0, rate, scan};
        expected.kind = &edit_kind();
        const auto checked = check_output(file, expected, warnings);
        return checked ? summary_line(*checked) : checked.reason();
    };
    make({"-b:v", "185M", "-flags", "+ildct", "-top", "1"});
    EXPECT_EQ(check(185, Scan::top_field_first),
              "Checked: DNxHD 185 1920×1080i, 25 fps, top field first, no sound, 0:00, 1.8 MB.");
    EXPECT_EQ(check(120, Scan::top_field_first), "its video is DNxHD at 183.5 Mb/s, not DNxHD 120");
    EXPECT_EQ(check(185, Scan::bottom_field_first),
              "its picture is interlaced, top field first, not interlaced, bottom field first");
    EXPECT_EQ(check(185, Scan::progressive),
              "its picture is interlaced, top field first, not progressive");
    make({"-b:v", "185M"});
    EXPECT_EQ(check(185, Scan::top_field_first),
              "its picture is progressive, not interlaced, top field first");
    make({"-profile:v", "dnxhr_sq"});
    EXPECT_EQ(check(120, Scan::top_field_first), "its video is DNXHR SQ, not DNxHD 120");
}

}  // namespace
}  // namespace vc
