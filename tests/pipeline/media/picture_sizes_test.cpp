#include "pipeline/media/picture_sizes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace vc {
namespace {

using Args = std::vector<std::string>;
using Size = std::pair<int, int>;

struct JoinedCase {
    std::string name;  // the joined file's, whose extension names its container
    Args video;        // how its pictures are encoded
};

void PrintTo(const JoinedCase& c, std::ostream* os) {
    *os << c.name;
}

// Two seconds of 320×240 then two of 640×360 in one stream, as a broadcast switches, with a
// keyframe every ten pictures.
void make_joined(const JoinedCase& c) {
    const std::string part_extension = c.name.substr(c.name.rfind('.'));
    std::string list;
    for (const auto& [part, size] : {std::pair{"first", "320x240"}, {"second", "640x360"}}) {
        Args command = {
            "ffmpeg", "-nostdin", "-loglevel",
            "error",  "-y",       "-f",
            "lavfi",  "-i",       std::string("testsrc2=rate=25:duration=2:size=") + size};
        command.insert(command.end(), c.video.begin(), c.video.end());
        command.insert(command.end(), {"-g", "10", part + part_extension});
        test::run_tool(command);
        list += std::string("file ") + part + part_extension + "\n";
    }
    test::write_file("parts.txt", list);
    test::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-i",
                    "parts.txt", "-c", "copy", c.name});
}

class JoinedSizes : public testing::TestWithParam<JoinedCase> {
  protected:
    test::ScopedWorkingDir dir_;
};

// Read from the parameter sets (H.264, in containers that seek to a keyframe and in one that
// seeks anywhere) and by decoding the keyframe (MPEG-4 Part 2, VP9), the first size comes first,
// the later size at the points of the second half.
TEST_P(JoinedSizes, ShowTheLaterSizeAtTheLaterPoints) {
    make_joined(GetParam());
    const auto sizes = sampled_picture_sizes(GetParam().name, 0, 4);
    ASSERT_GE(sizes.size(), 6u);
    EXPECT_EQ(sizes.front(), (Size{320, 240}));
    EXPECT_EQ(sizes[1], (Size{320, 240}));
    EXPECT_EQ(sizes.back(), (Size{640, 360}));
    for (const Size& size : sizes) {
        EXPECT_TRUE(size == (Size{320, 240}) || size == (Size{640, 360}))
            << size.first << "×" << size.second;
    }
}

const Args H264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};

INSTANTIATE_TEST_SUITE_P(Containers, JoinedSizes,
                         testing::Values(JoinedCase{"joined.mkv", H264},
                                         JoinedCase{"joined.mp4", H264},
                                         JoinedCase{"joined.ts", H264},
                                         JoinedCase{"joined.avi", {"-c:v", "mpeg4"}},
                                         JoinedCase{"joined.webm", {"-c:v", "libvpx-vp9"}}));

TEST(PictureSizes, AreReadFromAFileWhateverItsNameAndNoneFromAnUnreadableOne) {
    const test::ScopedWorkingDir dir;
    test::make_clip("clip.mp4", {.width = 352, .height = 288, .seconds = 1});
    // A name ffmpeg would take for a protocol or an option is a file all the same.
    std::filesystem::copy_file("clip.mp4", "concat:clip.mp4");
    std::filesystem::copy_file("clip.mp4", "-clip.mp4");
    const std::vector<Size> expected(9, Size{352, 288});
    EXPECT_EQ(sampled_picture_sizes("concat:clip.mp4", 0, 1), expected);
    EXPECT_EQ(sampled_picture_sizes("-clip.mp4", 0, 1), expected);

    test::write_file("broken.mp4", "not a video");
    EXPECT_TRUE(sampled_picture_sizes("broken.mp4", 0, 1).empty());
    EXPECT_TRUE(sampled_picture_sizes("missing.mp4", 0, 1).empty());
}

}  // namespace
}  // namespace vc
