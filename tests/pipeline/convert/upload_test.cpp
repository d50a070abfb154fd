// The upload copy of an editor's export, against the real ffmpeg and ffprobe, on small DNxHR
// masters made here as Resolve exports them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pipeline/convert/converter.h"
#include "pipeline/convert/plan.h"
#include "pipeline/media/probe.h"
#include "pipeline/upload/upload_check.h"
#include "pipeline/upload/upload_kind.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::probe_field;

// One recipe for an ffmpeg run. master() appends the option lists to the command in a fixed order,
// so each entry has to be a complete output option with its value.
struct Master {
    std::string name;
    std::string rate;                  // as ffmpeg takes it
    std::vector<std::string> picture;  // dnxhd encoder options and colour tags
    std::vector<std::string> sound;    // the sound tracks' sources, one track each
    std::vector<std::string> sound_options;
    std::vector<std::string> tags = {};  // what the camera wrote, passed through by the editor
};

// Whole seconds, written exactly as the check's refusal quotes it. The misdated case below differs
// from it by a single second, so a change here has to be made there too.
const std::string RECORDED = "2024-03-09T14:15:16Z";

// A name passed to master(), or used in an UploadCase, must be in this list, since the lookups
// dereference what they find.
const std::vector<Master>& masters() {
    // Only the first entry carries tags, and the copy test uses that to decide whether to demand a
    // full set of them. The first two set no colour options, while the third is tagged as BT.2020
    // HLG.
    static const std::vector<Master> list = {
        {"hqx_10bit.mov",
         "25",
         {"-profile:v", "dnxhr_hqx", "-pix_fmt", "yuv422p10le"},
         {"sine=f=440:r=48000"},
         {"-c:a", "pcm_s24le"},
         {"-metadata", "creation_time=" + RECORDED, "-metadata", "make=Blackmagic Design",
          "-metadata", "model=Pocket Cinema Camera 6K", "-metadata", "location=+48.8577+002.2950/",
          "-timecode", "10:00:00:00"}},
        {"sq_5.1_59.94.mov",
         "60000/1001",
         {"-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p"},
         {"sine=f=440:r=48000", "sine=f=660:r=48000"},
         {"-c:a", "pcm_s16le", "-ac:a:0", "6", "-ac:a:1", "2"}},
        {"hlg.mov",
         "25",
         {"-profile:v", "dnxhr_hqx", "-pix_fmt", "yuv422p10le", "-color_primaries", "bt2020",
          "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc"},
         {"sine=f=440:r=48000"},
         {"-c:a", "pcm_s24le"}},
    };
    return list;
}

// The masters, made on first use and shared by the tests of this file.
const std::string& master(const std::string& name) {
    // Static, so the directory outlives the single test that first asked for a master and later
    // tests can reuse the file.
    static const test::TempDir dir;
    // Maps a name to its finished file. A std::map never moves its elements, so a reference
    // returned earlier stays valid when further masters are added.
    static std::map<std::string, std::string> made;
    if (!made.contains(name)) {
        const auto& m = *std::find_if(masters().begin(), masters().end(),
                                      [&](const Master& each) { return each.name == name; });
        // The test picture is input 0 and lasts two seconds, which is 50 frames at 25 fps. That is
        // long enough for several keyframe groups.
        std::vector<std::string> command = {
            "ffmpeg", "-v",    "error", "-y",
            "-f",     "lavfi", "-i",    "testsrc2=s=640x360:d=2:r=" + m.rate};
        // Each source becomes an input of its own after the picture, so sound i is input i + 1.
        // The mapping below relies on this order.
        for (const auto& sound : m.sound) {
            command.insert(command.end(), {"-f", "lavfi", "-i", sound + ":d=2"});
        }
        // Without explicit maps ffmpeg would pick just one sound stream, and the master with two
        // tracks would lose its second.
        command.insert(command.end(), {"-map", "0:v"});
        for (std::size_t i = 0; i < m.sound.size(); ++i) {
            command.insert(command.end(), {"-map", std::to_string(i + 1) + ":a"});
        }
        // From here on the options belong to the output, so they must follow every input and come
        // before the output path, which ends the command.
        command.insert(command.end(), {"-c:v", "dnxhd"});
        command.insert(command.end(), m.picture.begin(), m.picture.end());
        command.insert(command.end(), m.sound_options.begin(), m.sound_options.end());
        command.insert(command.end(), m.tags.begin(), m.tags.end());
        command.push_back(dir / name);
        test::run_tool(command);
        made[name] = dir / name;
    }
    return made[name];
}

// The mean SSIM of `copy` against `original`, both compared in `pix_fmt`.
double ssim(const std::string& copy, const std::string& original, const std::string& pix_fmt,
            const std::string& stats) {
    // The ssim filter needs both inputs in one pixel format. Given the copy's own format, the
    // 4:2:2 master is reduced to 4:2:0 first, so the score measures the encoding and not the
    // dropped chroma. The null output discards the frames, as only the statistics file matters.
    test::run_tool({"ffmpeg", "-v", "error", "-i", copy, "-i", original, "-lavfi",
                    "[0:v]format=" + pix_fmt + "[a];[1:v]format=" + pix_fmt +
                        "[b];[a][b]ssim=stats_file=" + stats,
                    "-f", "null", "-"});
    std::ifstream lines(stats);
    std::string line;
    double sum = 0;
    int frames = 0;
    while (std::getline(lines, line)) {
        // The filter writes one line a frame, with the score of all planes after "All:" and its
        // decibel value in brackets. std::stod stops at the first character that is not part of
        // the number, so the brackets do no harm.
        if (const auto at = line.find("All:"); at != std::string::npos) {
            sum += std::stod(line.substr(at + 4));
            ++frames;
        }
    }
    // With no frames compared the result is 0, which fails the test's threshold instead of
    // dividing by zero.
    return frames > 0 ? sum / frames : 0;
}

// The packet numbers of the video's keyframes.
std::vector<int> keyframes(const std::string& path) {
    // ffprobe prints one line of flags for each packet, starting with K for a keyframe. Packets
    // come in decoding order, but a keyframe that opens a closed group is first in both orders, so
    // its packet number is also its frame number.
    std::istringstream flags(
        test::run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "packet=flags", "-of", "csv=p=0", path}));
    std::vector<int> found;
    std::string line;
    for (int packet = 0; std::getline(flags, line); ++packet) {
        if (line.starts_with('K')) {
            found.push_back(packet);
        }
    }
    return found;
}

// The recording's date, camera, place and timecode as ffprobe reads them from `path`: the
// container's tags, the video stream's, and the timecode track's.
std::map<std::string, std::string> recording_tags(const std::string& path) {
    const auto answer = nlohmann::json::parse(test::run_tool(
        {"ffprobe", "-v", "error", "-show_entries",
         "format_tags=creation_time,make,model,location:stream=codec_type,codec_tag_string:"
         "stream_tags=creation_time,timecode",
         "-of", "json", path}));
    std::map<std::string, std::string> found;
    // Stores a tag under `name`, or nothing if the object has no tags or lacks the key. A tag
    // missing from both master and copy therefore leaves the two maps equal, while one missing
    // from the copy alone makes them differ.
    const auto keep = [&](const std::string& name, const nlohmann::json& object, const char* key) {
        std::string value = object.value("tags", nlohmann::json::object()).value(key, "");
        // The mdta keys of an .mp4 write the date without its fraction of a second.
        if (const auto time = parse_creation_time(value)) {
            // Dates are rewritten in one form, so two spellings of the same second compare equal.
            // Values that do not parse as a date are kept as they are.
            value = iso_utc_text(*time);
        }
        if (!value.empty()) {
            found[name] = value;
        }
    };
    for (const char* key : {"creation_time", "make", "model", "location"}) {
        keep(key, answer["format"], key);
    }
    bool video = false;
    for (const auto& stream : answer["streams"]) {
        // Only the first video stream counts. The timecode track is recognised by its tag, tmcd,
        // because its codec type is not video.
        if (stream.value("codec_type", "") == "video" && !video) {
            video = true;
            keep("video creation_time", stream, "creation_time");
            keep("video timecode", stream, "timecode");
        } else if (stream.value("codec_tag_string", "") == "tmcd") {
            keep("timecode track", stream, "timecode");
        }
    }
    return found;
}

struct UploadCase {
    std::string master;
    std::string codec, profile, pix_fmt;
    std::string primaries, transfer, matrix;
    // Half a second of frames as a whole number: 12.5 at 25 fps gives 13, and 29.97 at 59.94 fps
    // gives 30.
    int group;            // frames between keyframes
    std::string summary;  // the checked line up to the duration
    // Compared for equality with whether the note was printed, so false also demands that the note
    // is absent.
    bool tracks_left_out;

    // GoogleTest finds this by argument-dependent lookup and names the failing case by its master
    // instead of dumping the bytes of the struct.
    friend void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.master; }
};

class UploadCopy : public testing::TestWithParam<UploadCase> {
  protected:
    // Must stay declared before out_, whose initialiser uses it: members are initialised in the
    // order of declaration.
    test::ScopedWorkingDir cwd_;
    std::string out_ = cwd_.dir() / "out";
    void SetUp() override { fs::create_directory(out_); }
};

TEST_P(UploadCopy, PlaysEverywhereAndLooksLikeItsMaster) {
    const auto& c = GetParam();
    const std::string input = master(c.master);
    // stem() strips only the last extension, so "sq_5.1_59.94.mov" must become
    // "sq_5.1_59.94_upload.mp4" with its inner dots kept.
    const std::string output = out_ + "/" + fs::path(c.master).stem().string() + "_upload.mp4";
    ConvertOptions options;
    options.kind = &upload_kind();
    const SourceInfo source = probe_source(input, true);
    // Planned separately from the conversion, only to compare the size estimate with the finished
    // file at the end.
    const ConversionPlan plan = plan_conversion(source, "medium", "pcm_s16le", upload_kind());
    // Holds a failure until the lambda assigns the real result, which has to outlive the console
    // capture.
    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console([&](Console& sink) {
        converted = convert_video(input, out_, test::options_for(sink, options));
    });
    // A fatal assertion, because the lines below dereference the result.
    ASSERT_TRUE(converted) << console.err << converted.reason();
    EXPECT_EQ(converted->path, output);
    EXPECT_EQ(console.out.find("Upload copy: keeping the first of 2 sound tracks, as video sites "
                               "play only one.\n") != std::string::npos,
              c.tracks_left_out)
        << console.out;
    EXPECT_TRUE(converted->summary.starts_with(c.summary)) << converted->summary;
    EXPECT_TRUE(converted->summary.ends_with(", ready to upload")) << converted->summary;

    const std::map<std::string, std::string> video = {
        {"codec_name", c.codec},
        {"profile", c.profile},
        {"pix_fmt", c.pix_fmt},
        {"width", "640"},
        {"height", "360"},
        {"color_primaries", c.primaries},
        {"color_transfer", c.transfer},
        {"color_space", c.matrix},
        {"r_frame_rate", probe_field(input, "v:0", "r_frame_rate")},
    };
    for (const auto& [field, value] : video) {
        EXPECT_EQ(probe_field(output, "v:0", field), value) << field;
    }
    // Apple's players accept HEVC in an .mp4 under the tag hvc1 but not under ffmpeg's default,
    // hev1.
    if (c.codec == "hevc") {
        EXPECT_EQ(probe_field(output, "v:0", "codec_tag_string"), "hvc1");
    }
    const std::map<std::string, std::string> sound = {
        {"codec_name", "aac"}, {"profile", "LC"}, {"sample_rate", "48000"}, {"channels", "2"}};
    for (const auto& [field, value] : sound) {
        EXPECT_EQ(probe_field(output, "a:0", field), value) << field;
    }
    // An empty answer means there is no second sound stream, also for the master that has two.
    EXPECT_EQ(probe_field(output, "a:1", "codec_name"), "");

    const auto master_tags = recording_tags(input);
    EXPECT_EQ(recording_tags(output), master_tags);
    const auto master_entry = std::find_if(masters().begin(), masters().end(),
                                           [&](const Master& m) { return m.name == c.master; });
    // Two empty maps would also be equal, so the tagged master must really yield all its entries:
    // date, make, model and location of the container, date and timecode of the video stream, and
    // the timecode track.
    if (!master_entry->tags.empty()) {
        EXPECT_EQ(master_tags.size(), 7u) << testing::PrintToString(master_tags);
    }
    // Dated like the recording where the master says when it began, else like the master.
    const auto recorded = master_tags.find("creation_time");
    const auto modified = fs::last_write_time(output);
    if (recorded != master_tags.end()) {
        EXPECT_EQ(std::chrono::file_clock::to_sys(modified),
                  *parse_creation_time(recorded->second));
    } else {
        EXPECT_EQ(modified, fs::last_write_time(input));
    }

    // Every keyframe exactly a group after the last one.
    const auto keys = keyframes(output);
    // With a single keyframe the loop would prove nothing about the spacing. The 50 frames of a 25
    // fps master should give 0, 13, 26 and 39.
    ASSERT_GE(keys.size(), 2u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i], static_cast<int>(i) * c.group) << "keyframe " << i;
    }
    const auto boxes = top_level_boxes(output);
    ASSERT_TRUE(boxes);
    const auto moov = std::find(boxes->begin(), boxes->end(), "moov");
    const auto mdat = std::find(boxes->begin(), boxes->end(), "mdat");
    // The index must precede the media so that playback can start before the whole file has
    // arrived. A missing moov gives the position past the last box, which cannot be less than that
    // of mdat, so it fails too.
    EXPECT_LT(moov - boxes->begin(), mdat - boxes->begin());
    ASSERT_TRUE(plan.estimated_bytes);
    // The estimate is an upper bound, not a forecast: a copy larger than it is an error.
    EXPECT_LE(fs::file_size(output), *plan.estimated_bytes);
    EXPECT_GE(ssim(output, input, c.pix_fmt, cwd_.dir() / "ssim.log"), 0.95);
}

// The transfer function decides the codec here, not the bit depth: the untagged 10-bit master
// becomes 8-bit H.264 in BT.709, while the HLG one stays 10-bit in H.265 with its own colours.
INSTANTIATE_TEST_SUITE_P(
    Masters, UploadCopy,
    testing::Values(
        UploadCase{"hqx_10bit.mov", "h264", "High", "yuv420p", "bt709", "bt709", "bt709", 13,
                   "Checked: H.264 High 640×360, 25 fps, AAC stereo 320 kb/s, 0:02, ", false},
        UploadCase{"sq_5.1_59.94.mov", "h264", "High", "yuv420p", "bt709", "bt709", "bt709", 30,
                   "Checked: H.264 High 640×360, 59.94 fps, AAC stereo 320 kb/s, ", true},
        UploadCase{"hlg.mov", "hevc", "Main 10", "yuv420p10le", "bt2020", "arib-std-b67",
                   "bt2020nc", 13, "Checked: H.265 Main 10 640×360, 25 fps, AAC stereo 320 kb/s, ",
                   false}));

// A probe's answer for a 1920×1080 source of `rate`, `transfer` and `tracks` sound tracks.
SourceInfo probed(const std::string& rate, const std::string& transfer, int tracks) {
    SourceInfo source;
    // Stream numbers follow the file's order, video 0 and sound from 1, and reappear in the plan's
    // maps. The duration is text, as ffprobe's JSON has it.
    nlohmann::json video = {{"index", 0},
                            {"codec_type", "video"},
                            {"codec_name", "dnxhd"},
                            {"width", 1920},
                            {"height", 1080},
                            {"r_frame_rate", rate},
                            {"pix_fmt", "yuv422p10le"},
                            {"duration", "60.000000"}};
    // An untagged source lacks the field altogether, which is not the same as an empty value.
    if (!transfer.empty()) {
        video["color_transfer"] = transfer;
    }
    source.video = nlohmann::json{{"streams", nlohmann::json::array({video})}};
    nlohmann::json audio = nlohmann::json::array();
    for (int i = 0; i < tracks; ++i) {
        // The first track is 5.1, so a plan that keeps it has to mix it down to stereo.
        audio.push_back({{"index", i + 1},
                         {"codec_type", "audio"},
                         {"sample_rate", "48000"},
                         {"channels", i == 0 ? 6 : 2}});
    }
    source.audio = nlohmann::json{{"streams", audio}};
    source.duration = 60;
    return source;
}

TEST(UploadPlan, FollowsTheSourceAndTheQualityMenu) {
    struct Case {
        std::string rate, transfer, quality;
        std::vector<std::string> video_arguments;
    };
    // The rates are rounded up to whole kilobits. "medium" at 25 fps gives 0.14 × 1920 × 1080 × 25
    // = 7257.6k, hence 7258k. The buffer is two seconds of the unrounded rate: "archive" expects
    // 59661k, where doubling the rounded 29831k would give 59662k. Only the H.265 case adds the
    // hvc1 tag and repeats its colours for x265.
    const std::vector<Case> cases = {
        {"25/1",
         "",
         "medium",
         {"-preset",    "veryfast", "-crf",        "20",   "-maxrate",         "7258k",
          "-bufsize",   "14516k",   "-g",          "13",   "-keyint_min",      "13",
          "-flags",     "+cgop",    "-bf",         "2",    "-color_primaries", "bt709",
          "-color_trc", "bt709",    "-colorspace", "bt709"}},
        {"60000/1001",
         "bt709",
         "archive",
         {"-preset",    "veryfast", "-crf",        "16",   "-maxrate",         "29831k",
          "-bufsize",   "59661k",   "-g",          "30",   "-keyint_min",      "30",
          "-flags",     "+cgop",    "-bf",         "2",    "-color_primaries", "bt709",
          "-color_trc", "bt709",    "-colorspace", "bt709"}},
        {"25/1",
         "smpte2084",
         "low",
         {"-preset",
          "faster",
          "-crf",
          "26",
          "-maxrate",
          "5184k",
          "-bufsize",
          "10368k",
          "-g",
          "13",
          "-keyint_min",
          "13",
          "-flags",
          "+cgop",
          "-bf",
          "2",
          "-color_primaries",
          "bt2020",
          "-color_trc",
          "smpte2084",
          "-colorspace",
          "bt2020nc",
          "-tag:v",
          "hvc1",
          "-x265-params",
          "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:log-level=error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate + " " + c.transfer + " " + c.quality);
        const auto plan = plan_conversion(probed(c.rate, c.transfer, 1), c.quality,
                                          config::DEFAULT_AUDIO_CODEC, upload_kind());
        // Compares whole lists, so a changed order of the options fails as well as a changed
        // value.
        EXPECT_EQ(plan.video_arguments, c.video_arguments);
        // faststart moves the index to the front, and use_metadata_tags lets the .mp4 keep keys
        // such as make and model.
        EXPECT_EQ(plan.container_arguments,
                  (std::vector<std::string>{"-movflags", "+faststart+use_metadata_tags"}));
        // An empty value deletes a tag. The three brands describe the master's own container and
        // would otherwise be copied along with the rest of its metadata.
        EXPECT_EQ(plan.metadata, (std::vector<std::string>{
                                     "-map_metadata", "0", "-metadata", "major_brand=", "-metadata",
                                     "minor_version=", "-metadata", "compatible_brands="}));
        EXPECT_EQ(plan.audio_arguments,
                  (std::vector<std::string>{"-b:a", "320k", "-ar", "48000", "-ac", "2"}));
        EXPECT_TRUE(plan.notes.empty());
    }
    // A quality that is not on the menu is refused with an exception and not replaced by a
    // default.
    EXPECT_THROW(
        plan_conversion(probed("25/1", "", 1), "best", config::DEFAULT_AUDIO_CODEC, upload_kind()),
        std::invalid_argument);
}

TEST(UploadPlan, KeepsTheFirstSoundTrackAndSaysSo) {
    const auto plan = plan_conversion(probed("25/1", "", 3), "medium", config::DEFAULT_AUDIO_CODEC,
                                      upload_kind());
    // Only the video and the first sound stream are mapped; streams 2 and 3 are dropped.
    EXPECT_EQ(plan.maps, (std::vector<std::string>{"-map", "0:0", "-map", "0:1"}));
    EXPECT_EQ(plan.audio_codecs, std::vector<std::string>{"aac"});
    EXPECT_EQ(plan.notes, std::vector<std::string>{"Upload copy: keeping the first of 3 sound "
                                                   "tracks, as video sites play only one."});
    // The source is a minute of 1920×1080 at 25 frames/s; "medium" allows 0.14 bits a pixel.
    // The estimate is the picture at that ceiling for the minute and one buffer (two seconds of
    // it), the sound at 320 kb/s with a 5 % margin over a second more, and the container's
    // 64 KiB and 32 bytes a frame.
    const double ceiling = 0.14 * 1920 * 1080 * 25;
    const double picture = ceiling * (60 + 2) / 8;
    const double sound = 1.05 * 320000 * (60 + 1) / 8;
    const double container = 65536 + 60 * 25 * 32;
    ASSERT_TRUE(plan.estimated_bytes);
    // In numbers: 56,246,400 + 2,562,000 + 113,536 = 58,921,936 bytes. The tolerance covers only
    // rounding to whole bytes. Using the rounded 7258k for the picture would already be 3,100
    // bytes off.
    EXPECT_NEAR(static_cast<double>(*plan.estimated_bytes), picture + sound + container, 2);
}

// Files made with ffmpeg directly, held to an H.264 High copy of a source recorded at RECORDED.
TEST(UploadCheck, RefusesWhatAPlayerOrALibraryWouldMiss) {
    const test::ScopedWorkingDir cwd;
    struct Case {
        std::string name;
        std::vector<std::string> options;  // after the encoder's
        std::string profile;               // promised
        std::string reason;
    };
    // Each file should fail for one reason, except the second, which has both a late index and the
    // wrong codec. Its expected reason shows that the codec is checked before the index. The last
    // two have their index in front, so that the date is what fails.
    const std::vector<Case> cases = {
        {"late_index.mp4",
         {"-metadata", "creation_time=" + RECORDED},
         "high",
         "its index (moov) is not before its media: a player would have to fetch the whole file "
         "before it could start"},
        {"late_index.mp4",
         {"-metadata", "creation_time=" + RECORDED},
         "main10",
         "it has no H.265 video"},
        {"undated.mp4",
         {"-movflags", "+faststart"},
         "high",
         "it lost its source's recording date (creation_time " + RECORDED + ")"},
        {"misdated.mp4",
         {"-movflags", "+faststart", "-metadata", "creation_time=2024-03-09T14:15:17Z"},
         "high",
         "it lost its source's recording date (creation_time " + RECORDED + ")"},
    };
    for (const auto& c : cases) {
        // The profile is part of the trace because two cases share a file name.
        SCOPED_TRACE(c.name + " " + c.profile);
        const std::string file = cwd.dir() / c.name;
        std::vector<std::string> command = {
            "ffmpeg",   "-v",      "error",      "-y",
            "-f",       "lavfi",   "-i",         "testsrc2=s=320x240:d=1:r=25",
            "-c:v",     "libx264", "-profile:v", "high",
            "-pix_fmt", "yuv420p"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.push_back(file);
        test::run_tool(command);
        ExpectedOutput expected;
        expected.kind = &upload_kind();
        expected.profile = c.profile;
        expected.pix_fmt = "yuv420p";
        // The last case is one second later than this and must be refused, so the dates are
        // compared to the second.
        expected.recorded = parse_creation_time(RECORDED);
        std::vector<std::string> warnings;
        const auto checked = check_output(file, expected, warnings);
        // Stops here if the file was accepted, as there would be no reason to read.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.reason(), c.reason);
    }
}

}  // namespace
}  // namespace vc
