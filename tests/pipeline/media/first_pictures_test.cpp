#include "pipeline/media/first_pictures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace vc {
namespace {

using Args = std::vector<std::string>;

nlohmann::json flags(int interlaced, int top_first, int count = FIRST_FRAMES_READ) {
    nlohmann::json pictures = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        pictures.push_back({{"interlaced_frame", interlaced}, {"top_field_first", top_first}});
    }
    return pictures;
}

void make(const std::string& path, const Args& video, const std::string& size = "720x576",
          const std::string& rate = "25") {
    Args command = {"ffmpeg", "-nostdin", "-loglevel",
                    "error",  "-y",       "-f",
                    "lavfi",  "-i",       "testsrc2=duration=1:size=" + size + ":rate=" + rate};
    command.insert(command.end(), video.begin(), video.end());
    command.push_back(path);
    test::run_tool(command);
}

// What the decoder flags in the pictures, whatever the container says of their fields: MPEG-2
// coded as fields bottom first, DV (bottom first by its standard), H.264 coded as field pairs,
// and progressive H.264.
TEST(FirstPictures, CarryTheScanTheirDecoderFlags) {
    const test::ScopedWorkingDir dir;
    make("mpeg2.mpg", {"-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "0"});
    make("dv.avi", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}, "720x480", "30000/1001");
    make("mbaff.mkv", {"-c:v", "libx264", "-flags", "+ildct+ilme", "-top", "1"});
    make("progressive.mp4", {"-c:v", "libx264"});
    EXPECT_EQ(first_pictures_scan("mpeg2.mpg"), flags(1, 0));
    EXPECT_EQ(first_pictures_scan("dv.avi"), flags(1, 0));
    EXPECT_EQ(first_pictures_scan("mbaff.mkv"), flags(1, 1));
    EXPECT_EQ(first_pictures_scan("progressive.mp4"), flags(0, 0));
}

TEST(FirstPictures, AreReadFromAFileWhateverItsNameAndNoneFromAnUnreadableOne) {
    const test::ScopedWorkingDir dir;
    make("fields.mkv", {"-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1"});
    // A name ffmpeg would take for a protocol or an option is a file all the same.
    std::filesystem::copy_file("fields.mkv", "concat:fields.mkv");
    std::filesystem::copy_file("fields.mkv", "-fields.mkv");
    EXPECT_EQ(first_pictures_scan("concat:fields.mkv"), flags(1, 1));
    EXPECT_EQ(first_pictures_scan("-fields.mkv"), flags(1, 1));

    test::write_file("broken.mkv", "not a video");
    EXPECT_EQ(first_pictures_scan("broken.mkv"), nlohmann::json::array());
    EXPECT_EQ(first_pictures_scan("missing.mkv"), nlohmann::json::array());
}

}  // namespace
}  // namespace vc
