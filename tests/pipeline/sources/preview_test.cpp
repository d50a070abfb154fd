// What the list shows of a file before a run: its description, its plan and its picture, from the
// real ffprobe and ffmpeg on clips made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "pipeline/convert/plan.h"
#include "pipeline/kinds.h"
#include "pipeline/media/probe.h"
#include "pipeline/sources/preview.h"
#include "pipeline/upload/upload_kind.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

// The recording dates ffmpeg writes, with or without a fraction and a zone; cameras with an unset
// clock write the epochs of QuickTime and Unix, which are no date.
TEST(RecordingDate, IsReadFromCreationTimeAndShownInLocalTime) {
    const struct {
        const char* text;
        const char* utc;  // "" for none
    } cases[] = {
        {"2026-06-01T10:11:12.000000Z", "2026-06-01T10:11:12Z"},
        {"2026-06-01T10:11:12Z", "2026-06-01T10:11:12Z"},
        {"2026-06-01 10:11:12", "2026-06-01T10:11:12Z"},
        {"2026-06-01T12:11:12+02:00", "2026-06-01T10:11:12Z"},
        {"2026-06-01T08:11:12-02:00", "2026-06-01T10:11:12Z"},
        {"1904-01-01T00:00:00.000000Z", ""},
        {"1970-01-01T00:00:00Z", ""},
        {"2026-02-30T10:11:12Z", ""},
        {"2026-06-01T25:11:12Z", ""},
        {"2026-06-01", ""},
        {"", ""},
        {"yesterday", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto recorded = parse_creation_time(c.text);
        EXPECT_EQ(recorded ? iso_utc_text(*recorded) : "", c.utc);
    }
    const char* zone = std::getenv("TZ");
    const std::string saved_zone = zone ? zone : "";
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    EXPECT_EQ(recorded_text(*parse_creation_time("2026-06-01T10:11:12Z")), "2026-06-01 12:11");
    if (zone) {
        ::setenv("TZ", saved_zone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// What cameras and MediaInfo write beside ffmpeg's UTC: the camera's own zone, "UTC" spelt out,
// and a local time without a zone, which is this machine's (here nine hours east) and is shown as
// written; a zone is shown in the row only where it is not the machine's.
TEST(RecordingDate, KeepsTheCamerasZoneOrItsLocalReading) {
    const char* zone = std::getenv("TZ");
    const std::string saved_zone = zone ? zone : "";
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    const struct {
        const char* text;
        const char* utc;
        const char* as_written;  // recorded_time_text
        const char* row;
    } cases[] = {
        {"2019-04-24 22:24:00+02:00", "2019-04-24T20:24:00Z", "2019-04-24T22:24:00+02:00",
         "2019-04-24 22:24 +02:00"},
        {"2019-07-24T11:25:40+0300", "2019-07-24T08:25:40Z", "2019-07-24T11:25:40+03:00",
         "2019-07-24 11:25 +03:00"},
        {"2019-07-24T11:25:40+09:00", "2019-07-24T02:25:40Z", "2019-07-24T11:25:40+09:00",
         "2019-07-24 11:25"},
        {"2021-05-16 19:27:55 UTC", "2021-05-16T19:27:55Z", "2021-05-16T19:27:55Z",
         "2021-05-17 04:27"},
        {"2026-06-01 10:11:12", "2026-06-01T01:11:12Z", "2026-06-01T10:11:12", "2026-06-01 10:11"},
        {"2026-06-01 10:11:12 +2", "", "", ""},
        {"1970-01-01 00:00:00", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto recorded = parse_recorded_time(c.text);
        EXPECT_EQ(recorded ? iso_utc_text(recorded->when) : "", c.utc);
        EXPECT_EQ(recorded ? recorded_time_text(recorded->when, recorded->clock) : "",
                  c.as_written);
        EXPECT_EQ(recorded ? recorded_text(recorded->when, recorded->clock) : "", c.row);
    }
    if (zone) {
        ::setenv("TZ", saved_zone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(PreviewTest, DescribesWhatASourceIsAndWhatItWillBecome) {
    const test::ScopedWorkingDir cwd;
    const struct {
        test::ClipOptions clip;
        std::string quality;
        std::string described;
        std::string planned;
    } cases[] = {
        {{.width = 320, .height = 240, .seconds = 2, .rate = 25},
         "medium",
         "H.264 320×240 25 fps · AAC mono · 0:02",
         "→ DNxHR SQ · PCM 16-bit · about "},
        {{.width = 320, .height = 240, .seconds = 1, .rate = 10, .audio = false},
         "high",
         "H.264 320×240 10 fps · no sound · 0:01",
         "→ DNxHR HQ · no sound · about "},
        {{.width = 320,
          .height = 240,
          .seconds = 1,
          .rate = 10,
          .extra = {"-ac", "2", "-c:a", "pcm_s24le"}},
         "medium",
         "H.264 320×240 10 fps · PCM stereo · 0:01",
         "→ DNxHR SQ · PCM 24-bit · about "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.described);
        const std::string path = cwd.dir() / (c.clip.extra.empty() ? "clip.mp4" : "clip.mov");
        test::make_clip(path, c.clip);
        const SourceInfo source = probe_source(path, true);
        EXPECT_EQ(describe_source(source), c.described);
        const std::string planned = describe_plan(plan_conversion(source, c.quality));
        EXPECT_TRUE(planned.starts_with(c.planned)) << planned;
        EXPECT_EQ(unreadable_reason(source, path), std::nullopt);
    }
}

// What the editor will be given, in its words: the interlaced clip's lines, scan and field order,
// the rate a variable clip is made constant at, and the DNxHR profile or DNxHD level of an
// earlier output rather than the codec's family name.
TEST(PreviewTest, NamesThePictureAsTheEditorSeesIt) {
    const test::TempDir dir;
    const struct {
        const char* file;
        test::ClipOptions clip;
        const char* described;
    } cases[] = {
        {"interlaced.mpg",
         {.width = 1920,
          .height = 1080,
          .rate = 25,
          .audio = false,
          .extra = {"-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1"}},
         "MPEG-2 1920×1080i25 TFF · no sound"},
        // 0.4 % slower than 29.97 on average, with every other frame late.
        {"phone.mp4",
         {.seconds = 1,
          .rate = 30,
          .audio = false,
          .extra = {"-vf", "settb=1/90000,setpts=(N*1001/30000+0.004*mod(N\\,2))/TB", "-fps_mode",
                    "passthrough", "-enc_time_base", "1/90000"}},
         "H.264 320×240 variable → 29.97 fps · no sound"},
        {"hq.mov",
         {.rate = 25,
          .audio = false,
          .pix_fmt = "yuv422p",
          .extra = {"-c:v", "dnxhd", "-profile:v", "dnxhr_hq"}},
         "DNxHR HQ 320×240 25 fps · no sound"},
        {"145.mov",
         {.width = 1920,
          .height = 1080,
          .seconds = 0.1,
          .rate = 30,
          .audio = false,
          .pix_fmt = "yuv422p",
          .extra = {"-r", "30000/1001", "-c:v", "dnxhd", "-b:v", "145M"}},
         "DNxHD 145 1920×1080 29.97 fps · no sound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir / c.file;
        test::make_clip(path, c.clip);
        const std::string described = describe_source(probe_source(path, true));
        EXPECT_TRUE(described.starts_with(c.described)) << described;
    }
}

TEST(PreviewTest, AnUnreadableSourceSaysWhy) {
    const test::ScopedWorkingDir cwd;
    const std::string notes = cwd.dir() / "notes.mp4";
    test::write_file(notes, "not a video\n");
    const auto reason = unreadable_reason(probe_source(notes, false), notes);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, notes + ": Invalid data found when processing input");
}

// Sound without a picture is no failure: it is described by its sound and planned as a WAV, and
// only the upload copy refuses it.
TEST(PreviewTest, ASoundFileIsDescribedAndPlannedAsAWav) {
    const test::ScopedWorkingDir cwd;
    const std::string sound = cwd.dir() / "sound.m4a";
    test::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=2", "-ac", "2", sound});
    const SourceInfo source = probe_source(sound, false);
    EXPECT_EQ(unreadable_reason(source, sound), std::nullopt);
    EXPECT_EQ(describe_source(source), "AAC stereo 44.1 kHz · 0:02");
    EXPECT_EQ(describe_plan(plan_conversion(source, "medium")), "→ PCM 16-bit WAV · about 353 kB");
    EXPECT_THROW(plan_conversion(source, "medium", config::DEFAULT_AUDIO_CODEC, upload_kind()),
                 std::invalid_argument);
}

// The PNG signature holds a CR LF and a lone LF: any line-end change on the way breaks it.
TEST(PreviewTest, AFrameComesThroughThePipeByteForByteAndNoFileIsWritten) {
    const test::ScopedWorkingDir cwd;
    const std::string path = "-clip:1.mp4";  // read as a path, not as an option or a protocol
    test::make_clip(cwd.dir() / path, {.width = 640, .height = 360, .seconds = 1, .rate = 10});
    const auto before = std::distance(fs::directory_iterator(cwd.dir().path()), {});

    const auto png = grab_frame_png(path, 0.1, 96, 54);
    ASSERT_TRUE(png) << png.reason();
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The picture fits 96×54 with the source's shape: the header's width and height.
    const auto be32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png->data() + at);
        return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    };
    EXPECT_EQ(be32(16), 96);
    EXPECT_EQ(be32(20), 54);
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd.dir().path()), {}), before);

    const auto missing = grab_frame_png("absent.mp4", 0, 96, 54);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.reason().find("absent.mp4: No such file or directory"), std::string::npos)
        << missing.reason();
}

// The row says before the run which track the output will leave out.
TEST(PreviewTest, APlanNamesTheTrackItLeavesOut) {
    const test::TempDir dir;
    const std::string clip = dir / "spatial.mov";
    test::make_undecodable_sound_clip(clip);
    const auto plan = plan_conversion(probe_source(clip, false), "medium");
    EXPECT_TRUE(describe_plan(plan).ends_with(" · without sound track 2 (apac)"))
        << describe_plan(plan);
    EXPECT_EQ(plan.audio_codecs.size(), 1u);
}

TEST(PreviewTest, CodecAndTrackNamesPeopleKnow) {
    SourceInfo source;
    source.video = nlohmann::json::parse(
        R"({"streams":[{"codec_name":"hevc","width":3840,"height":2160,"r_frame_rate":"30000/1001"}]})");
    source.audio = nlohmann::json::parse(
        R"({"streams":[{"codec_name":"eac3","channels":6},{"codec_name":"pcm_s24le","channels":1}]})");
    source.duration = 3725;
    EXPECT_EQ(describe_source(source),
              "HEVC 3840×2160 29.97 fps · E-AC-3 5.1 + PCM mono · 1:02:05");
    source.recorded = parse_creation_time("2026-06-01T10:11:12Z");
    EXPECT_EQ(describe_source(source),
              "HEVC 3840×2160 29.97 fps · E-AC-3 5.1 + PCM mono · 1:02:05 · " +
                  recorded_text(*source.recorded));
}

}  // namespace
}  // namespace vc
