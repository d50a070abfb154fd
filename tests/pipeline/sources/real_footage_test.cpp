// The clips real cameras and phones wrote (tests/footage, SOURCES.md there says what each one is),
// through the whole conversion: what the row says of them, the editing copy with its proxy, and
// the upload copy, each read back from the files.
#include <gtest/gtest.h>

#include <filesystem>

#include "pipeline/convert/converter.h"
#include "pipeline/sources/preview.h"
#include "pipeline/upload/upload_kind.h"
#include "support.h"

namespace vc {
namespace {

using test::options_for;
using test::probe_field;

std::string footage(const std::string& name) {
    return std::string(VC_FOOTAGE_DIR) + "/" + name;
}

std::string size_of(const std::string& path) {
    return probe_field(path, "v:0", "width") + "x" + probe_field(path, "v:0", "height");
}

struct Clip {
    std::string file;
    std::string row;      // in the row's text of the source
    std::string summary;  // in the editing copy's summary
    std::string size;     // of the editing copy, upright
    std::string rate;     // its r_frame_rate
    std::string proxy;    // the half proxy's size: the same shape
};

void PrintTo(const Clip& clip, std::ostream* os) {
    *os << clip.file;
}

class RealFootage : public testing::TestWithParam<Clip> {};

TEST_P(RealFootage, ConvertsIntoAnEditingCopyAndAProxyOfItsShownShape) {
    const Clip& c = GetParam();
    const std::string source = footage(c.file);
    EXPECT_NE(describe_source(probe_source(source, false)).find(c.row), std::string::npos)
        << describe_source(probe_source(source, false));
    const test::ScopedWorkingDir cwd;
    ConvertOptions options;
    options.proxy = ProxySize::half;
    std::optional<ConvertedFile> converted;
    const auto console = test::capture_console([&](Console& sink) {
        auto result = convert_video(source, cwd.dir().str(), options_for(sink, options));
        if (result) {
            converted = *result;
        }
    });
    ASSERT_TRUE(converted) << console.err;
    EXPECT_NE(converted->summary.find(c.summary), std::string::npos) << converted->summary;
    EXPECT_EQ(size_of(converted->path), c.size);
    EXPECT_EQ(probe_field(converted->path, "v:0", "r_frame_rate"), c.rate);
    EXPECT_EQ(size_of(converted->proxy_path), c.proxy);
    // Upright in its pixels: no turn is left for a player to give it again.
    EXPECT_EQ(probe_field(converted->path, "v:0", "side_data_list"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Clips, RealFootage,
    testing::Values(
        // 1080i50 coded as field pictures: interlaced DNxHD at 25 whole frames a second.
        Clip{"sony-ilce7m3.mts", "H.264 1920×1080i25 TFF",
             "DNxHD 120 1920×1080i, 25 fps, top field first", "1920x1080", "25/1", "960x540"},
        // Stored on their side: written upright, the proxy as tall as the copy.
        Clip{"iphone6-with-gps.mov", "H.264 320×568 29.97 fps", "DNxHR SQ 320×568, 29.97 fps",
             "320x568", "30000/1001", "320x568"},
        Clip{"android-3gp5-720p.mp4", "H.264 720×1280 30 fps", "DNxHR HQ 720×1280, 30 fps",
             "720x1280", "30/1", "360x640"},
        // Variable rates become the timeline's: 7.4 on average is far from all of them.
        Clip{"flir-one-thermal.mp4", "H.264 1080×1440 variable → 23.98 fps",
             "DNxHR HQ 1080×1440, variable → 23.98 fps", "1080x1440", "24000/1001", "540x720"},
        Clip{"iphone6s-livephoto-train.mov", "variable → 29.97 fps",
             "DNxHR SQ 1440×1080, variable → 29.97 fps", "1440x1080", "30000/1001", "720x540"},
        Clip{"gopro-max-heromode.mp4", "H.264 848×480 29.97 fps",
             "DNxHR SQ 848×480, 29.97 fps constant", "848x480", "30000/1001", "424x240"}),
    [](const auto& info) {
        std::string name = info.param.file.substr(0, info.param.file.find('.'));
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

struct UploadClip {
    std::string file;
    std::string summary;
};

void PrintTo(const UploadClip& clip, std::ostream* os) {
    *os << clip.file;
}

class RealFootageUpload : public testing::TestWithParam<UploadClip> {};

TEST_P(RealFootageUpload, BecomesAnUploadCopyAtItsRateOfWholeFrames) {
    const UploadClip& c = GetParam();
    const test::ScopedWorkingDir cwd;
    ConvertOptions options;
    options.kind = &upload_kind();
    std::optional<ConvertedFile> converted;
    const auto console = test::capture_console([&](Console& sink) {
        auto result = convert_video(footage(c.file), cwd.dir().str(), options_for(sink, options));
        if (result) {
            converted = *result;
        }
    });
    ASSERT_TRUE(converted) << console.err;
    EXPECT_NE(converted->summary.find(c.summary), std::string::npos) << converted->summary;
}

INSTANTIATE_TEST_SUITE_P(
    Clips, RealFootageUpload,
    testing::Values(UploadClip{"sony-ilce7m3.mts", "H.264 High 1920×1080, 25 fps"},
                    UploadClip{"android-3gp5-720p.mp4", "H.264 High 720×1280, 30 fps"},
                    UploadClip{"flir-one-thermal.mp4",
                               "H.264 High 1080×1440, variable → 23.98 fps"}),
    [](const auto& info) {
        std::string name = info.param.file.substr(0, info.param.file.find('.'));
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

}  // namespace
}  // namespace vc
