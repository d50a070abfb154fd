// What a source's pictures are: the shape they are shown in, their scan and their rate of whole
// frames, and how the plan and the row's texts follow them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/convert/converter.h"
#include "pipeline/convert/plan.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/edit/proxy.h"
#include "pipeline/kinds.h"
#include "pipeline/media/picture.h"
#include "pipeline/sources/preview.h"
#include "support.h"

namespace vc {
namespace {

using test::options_for;

// Each case is a stream as ffprobe's JSON gives it, and the turn and shown size are worked out
// from that alone. The expected turn is counted the opposite way from the display matrix, so -90
// in the matrix is 90 here and 90 is 270, while the rotate tag's 90 is taken as it stands.
TEST(ShownPicture, TurnsWithTheDisplayMatrixOrTheRotateTag) {
    // Kept apart from the table because the aspect checks after the loop use it too. Its 4:3
    // pixels do not enter the shown size, which counts pixels only: 1280×720 turned is 720×1280.
    const nlohmann::json matrix_minus_90 = {{"width", 1280},
                                            {"height", 720},
                                            {"sample_aspect_ratio", "4:3"},
                                            {"side_data_list", {{{"rotation", -90}}}}};
    // A quarter turn swaps width and height; a half turn keeps them, and so does an angle that is
    // not a multiple of 90, which also counts as no turn.
    const struct {
        nlohmann::json video;
        int rotation;
        std::pair<int, int> size;
    } cases[] = {
        {matrix_minus_90, 90, {720, 1280}},
        {{{"width", 1280}, {"height", 720}, {"side_data_list", {{{"rotation", 90}}}}},
         270,
         {720, 1280}},
        {{{"width", 1280}, {"height", 720}, {"side_data_list", {{{"rotation", 180}}}}},
         180,
         {1280, 720}},
        {{{"width", 568}, {"height", 320}, {"tags", {{"rotate", "90"}}}}, 90, {320, 568}},
        // Not a quarter turn: shown as stored.
        {{{"width", 1280}, {"height", 720}, {"side_data_list", {{{"rotation", 45}}}}},
         0,
         {1280, 720}},
        {{{"width", 1280}, {"height", 720}}, 0, {1280, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video.dump());
        EXPECT_EQ(display_rotation(c.video), c.rotation);
        EXPECT_EQ(shown_size(c.video), c.size);
    }
    // A turned anamorphic picture turns its pixels too: 720 wide pixels of 3:4 over 1280.
    EXPECT_EQ(shown_pixel_aspect(matrix_minus_90), (std::pair{3, 4}));
    // 720 × 3 over 1280 × 4 is 2160 / 5120, about 0.422. Turning the size but leaving the pixels
    // at 4:3 would give 0.75 instead.
    EXPECT_NEAR(display_aspect(matrix_minus_90), 720.0 * 3 / (1280.0 * 4), 1e-9);
    // Square pixels and ffprobe's 0:1, its way of saying the aspect is unknown, both come back as
    // no value, so a caller has a single case for "nothing to stretch".
    EXPECT_EQ(pixel_aspect({{"sample_aspect_ratio", "1:1"}}), std::nullopt);
    EXPECT_EQ(pixel_aspect({{"sample_aspect_ratio", "0:1"}}), std::nullopt);
}

// Both sources must give the same plan. Read as stored, the turned one would be 1920×1080 and its
// profile would be picked for 1080 lines instead of 1920.
TEST(ShownPicture, ThePlanAndTheProfileFollowTheUprightPicture) {
    // The same upright 1080×1920 picture, stored upright or stored turned.
    SourceInfo stored_upright;
    stored_upright.video = nlohmann::json{
        {"streams", {{{"width", 1080}, {"height", 1920}, {"r_frame_rate", "30/1"}}}}};
    SourceInfo stored_turned;
    stored_turned.video = nlohmann::json{{"streams",
                                          {{{"width", 1920},
                                            {"height", 1080},
                                            {"r_frame_rate", "30/1"},
                                            {"side_data_list", {{{"rotation", -90}}}}}}}};
    for (const SourceInfo* source : {&stored_upright, &stored_turned}) {
        const ConversionPlan plan = plan_conversion(*source, "medium");
        EXPECT_EQ(plan.width, 1080);
        EXPECT_EQ(plan.height, 1920);
        EXPECT_EQ(plan.profile, "dnxhr_hq");
        // The spaces and the separator around the text pin the whole size and rate, so a longer
        // number on either side would not match.
        EXPECT_NE(describe_source(*source).find(" 1080×1920 30 fps ·"), std::string::npos)
            << describe_source(*source);
    }
}

// Covers how the nominal rate, the average and the frame count lead to one rate. An empty fraction
// goes with a source whose own constant rate is kept; otherwise it is the exact rate as text.
// "far" marks sources whose real rate is well off the chosen one, such as 12600/1703, about 7.4,
// raised to 23.976.
TEST(FrameRate, WholeFramesAndTimelineRates) {
    const struct {
        const char* what;
        nlohmann::json video;
        double duration;
        double rate;
        std::string fraction;
        bool variable;
        bool far;
    } cases[] = {
        {"constant",
         {{"r_frame_rate", "25/1"}, {"avg_frame_rate", "25/1"}},
         10,
         25,
         "",
         false,
         false},
        // A constant rate no timeline has is still the source's.
        {"constant 15",
         {{"r_frame_rate", "15/1"}, {"avg_frame_rate", "15/1"}},
         10,
         15,
         "",
         false,
         false},
        {"fields of 1080i25",
         {{"r_frame_rate", "50/1"}, {"avg_frame_rate", "25/1"}, {"field_order", "tt"}},
         10,
         25,
         "50/2",
         false,
         false},
        // Progressive at 50 with half as many frames on average is a variable source.
        {"progressive 50 over 25",
         {{"r_frame_rate", "50/1"}, {"avg_frame_rate", "25/1"}, {"field_order", "progressive"}},
         10,
         25,
         "25/1",
         true,
         false},
        {"phone at 29.917",
         {{"r_frame_rate", "359/12"}, {"avg_frame_rate", "359/12"}, {"nb_frames", "2991"}},
         99.98,
         30000.0 / 1001,
         "30000/1001",
         true,
         false},
        {"phone at 30.0003",
         {{"r_frame_rate", "300003/10000"}, {"avg_frame_rate", "300003/10000"}},
         10,
         30,
         "30/1",
         true,
         false},
        // Frames counted over the length: a dropped frame or two keep the nominal rate.
        {"30 short of a frame",
         {{"r_frame_rate", "30/1"}, {"nb_frames", "299"}},
         10,
         30,
         "30/1",
         true,
         false},
        {"FLIR at 7.4 of a nominal 600",
         {{"r_frame_rate", "600/1"}, {"avg_frame_rate", "12600/1703"}},
         11.35,
         24000.0 / 1001,
         "24000/1001",
         true,
         true},
        {"Live Photo below its nominal 29.97",
         {{"r_frame_rate", "30000/1001"}, {"avg_frame_rate", "330/31"}},
         1.23,
         30000.0 / 1001,
         "30000/1001",
         true,
         true},
        {"slow motion near 240",
         {{"r_frame_rate", "600/1"}, {"avg_frame_rate", "239.9"}},
         5,
         240,
         "240/1",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The length matters where the stream has a frame count: 299 frames in 10 seconds are 29.9
        // fps. That lies nearer to 29.97 than to 30, yet 30 is expected, because a nominal rate
        // that a timeline has wins over the nearest one.
        const FrameTiming timing = frame_timing(c.video, c.duration);
        // The tolerance is tight enough to tell 30000/1001 from a rounded 29.97, which differ by
        // about 0.00003.
        EXPECT_NEAR(timing.rate, c.rate, 1e-9);
        EXPECT_EQ(timing.fraction, c.fraction);
        EXPECT_EQ(timing.variable, c.variable);
        EXPECT_EQ(timing.far_from_standard, c.far);
    }
}

// A stream that gives no field order but whose pictures are interlaced, as DV's are.
TEST(Scan, ComesFromThePicturesWhenTheStreamSaysNothing) {
    // Makes the list of first pictures with a single entry, holding the two flags ffprobe reports
    // for a frame.
    const auto frames = [](int interlaced, int top) {
        return nlohmann::json::array(
            {{{"interlaced_frame", interlaced}, {"top_field_first", top}}});
    };
    // "unknown" counts as no answer, so the picture's flags decide: interlaced without top field
    // first means bottom field first. The next check leaves the field order out altogether and
    // must take the same path.
    EXPECT_EQ(picture_scan({{"field_order", "unknown"}, {"first_frames", frames(1, 0)}}),
              Scan::bottom_field_first);
    EXPECT_EQ(picture_scan({{"first_frames", frames(1, 1)}}), Scan::top_field_first);
    EXPECT_EQ(picture_scan({{"field_order", "progressive"}, {"first_frames", frames(0, 0)}}),
              Scan::progressive);
    // The stream's own word comes first.
    EXPECT_EQ(picture_scan({{"field_order", "tt"}, {"first_frames", frames(0, 0)}}),
              Scan::top_field_first);
}

// The nominal rate of 50 counts fields. Two make a frame, so the row, the plan and the size
// estimate must all work with 25.
TEST(Scan, InterlacedRowsNameTheirLinesRateAndFieldOrder) {
    SourceInfo source;
    source.video = nlohmann::json{{"streams",
                                   {{{"codec_name", "h264"},
                                     {"width", 1920},
                                     {"height", 1080},
                                     {"r_frame_rate", "50/1"},
                                     {"avg_frame_rate", "25/1"},
                                     {"field_order", "tt"},
                                     {"duration", "10.0"}}}}};
    EXPECT_EQ(describe_source(source), "H.264 1920×1080i25 TFF · no sound · 0:10");
    const ConversionPlan plan = plan_conversion(source, "medium");
    EXPECT_EQ(plan.frame_rate, 25);
    EXPECT_TRUE(describe_plan(plan).starts_with("→ DNxHD 120 1080i25 TFF · no sound · about "))
        << describe_plan(plan);
    // 250 frames of DNxHD 120, not 500.
    EXPECT_LT(*plan.estimated_bytes, 250 * 606208 + 1000000);
    // 250 frames of 606208 bytes are 151,552,000 bytes. The estimate must lie above that, with
    // less than a million bytes on top; counting fields as frames would double it to about 303
    // million.
    EXPECT_GT(*plan.estimated_bytes, 250 * 606208);
}

TEST(Scan, DvPicturesAreDeinterlacedThoughItsStreamGivesNoFieldOrder) {
    const test::ScopedWorkingDir cwd;
    const std::string dv = cwd.dir() / "tape.dv";
    test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=720x576:rate=25:duration=0.2", "-c:v", "dvvideo", "-pix_fmt",
                    "yuv420p", dv});
    // The rest only means something while ffprobe gives no field order for DV. Should that change,
    // the test stops here instead of passing by way of the stream's own word.
    ASSERT_EQ(test::probe_field(dv, "v:0", "field_order"), "unknown");
    const SourceInfo source = probe_source(dv, false);
    EXPECT_EQ(picture_scan((*source.video)["streams"][0]), Scan::bottom_field_first);
    EXPECT_NE(describe_source(source).find("720×576i25 BFF"), std::string::npos);
    const test::TempDir out;
    // Stays empty when the conversion fails, so the assertion after the capture can stop the test
    // and show the error text before the result is used.
    std::optional<ConvertedFile> converted;
    const auto console = test::capture_console([&](Console& sink) {
        auto result = convert_video(dv, out.str(), options_for(sink));
        if (result) {
            converted = *result;
        }
    });
    ASSERT_TRUE(converted) << console.err;
    EXPECT_NE(console.out.find("Interlaced source (bottom field first, 720×576 at 25 fps): "
                               "deinterlaced"),
              std::string::npos)
        << console.out;
    // DV's pixels are 16:15; the copy keeps them.
    EXPECT_EQ(test::probe_field(converted->path, "v:0", "sample_aspect_ratio"), "16:15");
    // Each pair of fields becomes one whole frame, so the rate stays at 25 and does not rise to
    // 50.
    EXPECT_NE(converted->summary.find("720×576, 25 fps constant, deinterlaced"), std::string::npos)
        << converted->summary;
}

// A phone's steady rate a little off 29.97: frames 33.43 ms apart.
TEST(FrameRate, APhonesDriftingRateBecomesTheTimelinesAndTheCheckHoldsItToIt) {
    const test::ScopedWorkingDir cwd;
    // Frames 0.03343 s apart are about 29.91 fps. The 1/90000 time base, set for both the filter
    // and the encoder, is what lets such times survive; in thirtieths of a second they would be
    // rounded back to a steady 30.
    const std::string phone = cwd.dir() / "phone.mp4";
    // ffprobe reads 359/12 (29.917) as its nominal rate, the rate ffmpeg would keep.
    test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=30:duration=1", "-vf",
                    "settb=1/90000,setpts=N*0.03343/TB", "-fps_mode", "vfr", "-enc_time_base",
                    "1/90000", "-c:v", "libx264", "-pix_fmt", "yuv420p", phone});
    // Guards the premise: a source that read as plain 30/1 would not exercise the drifting rate.
    ASSERT_EQ(test::probe_field(phone, "v:0", "r_frame_rate"), "359/12");
    const test::TempDir out;
    std::optional<ConvertedFile> converted;
    const auto console = test::capture_console([&](Console& sink) {
        auto result = convert_video(phone, out.str(), options_for(sink));
        if (result) {
            converted = *result;
        }
    });
    ASSERT_TRUE(converted) << console.err;
    EXPECT_NE(console.out.find("Variable frame rate (29.92 fps on average): made constant at "
                               "29.97 fps, the timeline rate nearest to it."),
              std::string::npos)
        << console.out;
    EXPECT_EQ(test::probe_field(converted->path, "v:0", "r_frame_rate"), "30000/1001");
    EXPECT_NE(converted->summary.find("320×240, variable → 29.97 fps, "), std::string::npos)
        << converted->summary;

    // 29.97 is a tenth of a per cent from 30, and a timeline of the one retimes the other.
    ExpectedOutput expected;
    // Everything but the rate describes the file just made, so in the loop below only the rate can
    // make the check fail.
    expected.kind = &edit_kind();
    expected.profile = "dnxhr_sq";
    expected.pix_fmt = "yuv422p";
    expected.width = 320;
    expected.height = 240;
    for (const double rate : {30.0, 30000.0 / 1001}) {
        expected.frame_rate = rate;
        std::vector<std::string> warnings;
        const auto checked = check_output(converted->path, expected, warnings);
        // Comparing doubles exactly is sound here, since the value is copied unchanged from the
        // list.
        if (rate == 30) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.reason(), "its frame rate is 29.97 fps, not 30");
        } else {
            EXPECT_TRUE(checked) << checked.reason();
        }
    }
    // Shown on its side, the same file is not what a portrait source promised.
    expected.width = 240;
    // The loop left the rate at 30000/1001, which the file meets, so the swapped width and height
    // are the only mismatch.
    expected.height = 320;
    std::vector<std::string> warnings;
    const auto turned = check_output(converted->path, expected, warnings);
    ASSERT_FALSE(turned);
    EXPECT_EQ(turned.reason(), "its picture is shown at 320×240, not 240×320");
}

// A proxy squashed into the stored shape of a turned picture, as a phone's once got.
TEST(ProxyShape, AProxyOfAnotherShapeThanItsEditingCopyFailsItsCheck) {
    const test::ScopedWorkingDir cwd;
    // Encodes five frames of DNxHR at the given size and profile and returns the path, so that
    // shapes can be compared without running a conversion.
    const auto dnxhr = [&](const std::string& size, const std::string& profile,
                           const std::string& name) {
        const std::string path = cwd.dir() / name;
        test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=" + size + ":rate=25:duration=0.2", "-c:v", "dnxhd",
                        "-profile:v", profile, "-pix_fmt", "yuv422p", path});
        return path;
    };
    const std::string copy = dnxhr("320x568", "dnxhr_sq", "copy.mov");
    // Half of 568×320, the stored shape of the turned picture, where the copy is shown as 320×568.
    const std::string squashed = dnxhr("284x160", "dnxhr_lb", "squashed.mov");
    // The size passed in is the file's own, so it is the comparison with the copy that must fail:
    // 284 / 160 is 1.775, 320 / 568 is 0.563.
    const auto checked = check_proxy(squashed, copy, {284, 160, {}});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.reason(),
              "the proxy is shown 1.775 wide to one high, its editing copy 0.563");
    // At 256 wide the copy's shape asks for 454.4 lines, and 454 is the nearest even number. The
    // ratios, 0.5639 and 0.5634, are therefore not quite equal, and the check has to allow for
    // such rounding.
    const std::string upright = dnxhr("256x454", "dnxhr_lb", "upright.mov");
    EXPECT_TRUE(check_proxy(upright, copy, {256, 454, {}})) << "a proxy of the same shape";
}

}  // namespace
}  // namespace vc
