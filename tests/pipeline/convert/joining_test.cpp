// A recording a camera split into several files, converted as one clip: every picture of the
// recording comes out once, as from the uncut recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/convert/converter.h"
#include "pipeline/convert/joined_input.h"
#include "pipeline/edit/proxy.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::options_for;

// The hash of every decoded picture of `path`, in order.
std::vector<std::string> picture_hashes(const std::string& path) {
    std::vector<std::string> hashes;
    // The framemd5 muxer writes a header of lines that start with '#', then one line per decoded
    // picture with the hash in its last comma-separated field. Only that field is kept, so
    // timestamps and sizes in the earlier fields play no part in a comparison.
    const std::string frames = test::run_tool(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"});
    for (const auto& line : test::lines_of(frames)) {
        if (!line.starts_with('#')) {
            hashes.push_back(line.substr(line.rfind(',') + 1));
        }
    }
    return hashes;
}

// Runs one conversion with its console output captured, and hands back its result for the caller
// to check. An empty `parts` converts `input` alone, which is how the uncut reference is made.
Result<ConvertedFile> convert(const std::string& input, const std::string& out,
                              const std::vector<std::string>& parts,
                              ProxySize proxy = ProxySize::none) {
    Result<ConvertedFile> converted = Failure{};
    capture_console([&](Console& sink) {
        ConvertOptions options = options_for(sink);
        options.parts = parts;
        options.proxy = proxy;
        converted = convert_video(input, out, options);
    });
    return converted;
}

struct SplitCase {
    const char* what;
    std::string container;  // of the uncut recording
    std::vector<std::string> extra;
    std::vector<std::string> names;
    // Cuts the recording at `whole` into the files at `parts`.
    void (*cut)(const std::string& whole, const std::vector<std::string>& parts);
};

// At key frames, with the container's own muxer, as a GoPro writes chapters.
void cut_at_key_frames(const std::string& whole, const std::vector<std::string>& parts) {
    // The segment muxer numbers its files from 0, so cut0.mp4 becomes parts[0], cut1.mp4 becomes
    // parts[1], and so on. The rename throws when there are fewer segments than names, which stops
    // the test before it joins an incomplete set.
    const std::string pattern = fs::path(parts[0]).parent_path() / "cut%d.mp4";
    test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", whole, "-c", "copy", "-map_metadata",
                    "0", "-f", "segment", "-segment_time", "1", "-reset_timestamps", "1", pattern});
    for (std::size_t i = 0; i < parts.size(); ++i) {
        fs::rename(fs::path(parts[0]).parent_path() / ("cut" + std::to_string(i) + ".mp4"),
                   parts[i]);
    }
}

// At a transport packet's boundary in the middle of a group of pictures, as AVCHD spans.
void cut_at_bytes(const std::string& whole, const std::vector<std::string>& parts) {
    const std::string bytes = test::read_file(whole);
    // Transport packets are 188 bytes long, and the integer division followed by the
    // multiplication rounds down to a whole packet. For 100016 bytes, 47 percent is 47007, which
    // holds 250 packets, so the cut falls at byte 47000.
    const std::size_t cut = bytes.size() * 47 / 100 / 188 * 188;
    test::write_file(parts[0], bytes.substr(0, cut));
    test::write_file(parts[1], bytes.substr(cut));
}

// The recording's date and timecode as the file keeps them.
std::vector<std::string> recording_tags(const std::string& path) {
    std::vector<std::string> tags;
    for (auto& line :
         test::lines_of(test::run_tool({"ffprobe", "-v", "error", "-show_entries",
                                        "format_tags=creation_time:stream_tags=timecode",
                                        "-select_streams", "v:0", "-of", "csv=p=0", path}))) {
        // Blank lines are dropped, so a file without either tag gives an empty list, and two such
        // files compare as equal.
        if (!line.empty()) {
            tags.push_back(std::move(line));
        }
    }
    return tags;
}

// Each joined recording also gets a proxy from the same decode: it holds every picture too.
TEST(Joining, EveryPictureOfTheRecordingComesOutOnceInAnyFolder) {
    // The clips last 3 s at 10 pictures a second. With "-g 10" a key frame comes at least once a
    // second, so one-second segments give the three chapters named here. In the second case the
    // B-frames and the cut inside a group leave the second file starting with pictures that need
    // data from the first.
    const std::vector<SplitCase> cases = {
        {"GoPro chapters cut at key frames",
         "mp4",
         {"-g", "10", "-bf", "0", "-metadata", "creation_time=2024-05-01T09:30:00Z", "-timecode",
          "01:02:03:04"},
         {"GX010042.MP4", "GX020042.MP4", "GX030042.MP4"},
         cut_at_key_frames},
        {"AVCHD files cut in the middle of a group of pictures",
         "mts",
         {"-g", "12", "-bf", "2", "-c:a", "ac3", "-f", "mpegts"},
         {"00000.MTS", "00001.MTS"},
         cut_at_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir dir;
        // The quote is special in a concat list and the bar separates the entries of ffmpeg's
        // concat protocol, so a path that is not escaped for its way of joining would break here.
        const fs::path folder = dir.path() / "it's a |card| -i 'x'";
        fs::create_directories(folder);
        const std::string whole = dir / ("whole." + c.container);
        test::make_clip(whole,
                        {.width = 320, .height = 240, .seconds = 3, .rate = 10, .extra = c.extra});
        std::vector<std::string> parts;
        for (const auto& name : c.names) {
            parts.push_back((folder / name).string());
        }
        c.cut(whole, parts);
        const std::string out = dir / "out";
        fs::create_directory(out);

        const auto joined = convert(parts[0], out, parts, ProxySize::half);
        ASSERT_TRUE(joined) << joined.reason();
        EXPECT_EQ(fs::path(joined->path).filename(),
                  fs::path(parts[0]).stem().string() + "_DR_compatible.mov");
        const auto uncut = convert(whole, out, {});
        ASSERT_TRUE(uncut) << uncut.reason();
        // The uncut conversion is the reference: both files go through the same encoder, so equal
        // source pictures must give equal hashes. A picture lost, doubled or damaged at a seam
        // shows up as a difference in the list.
        const auto expected = picture_hashes(uncut->path);
        EXPECT_EQ(expected.size(), 30U);
        EXPECT_EQ(picture_hashes(joined->path), expected);
        EXPECT_NEAR(joined->checked->duration, uncut->checked->duration, 0.05);
        // Only the number of pictures is compared for the proxy, since its pictures are scaled to
        // half size and cannot have the same hashes.
        EXPECT_EQ(picture_hashes(joined->proxy_path).size(), expected.size());
        EXPECT_EQ(recording_tags(joined->path), recording_tags(parts[0]));
        EXPECT_EQ(recording_tags(joined->proxy_path), recording_tags(parts[0]));
    }
}

TEST(Joining, APartGoneBeforeTheStartFailsAndLeavesNothing) {
    for (const char* name : {"GX020042.MP4", "00001.MTS"}) {
        SCOPED_TRACE(name);
        const test::TempDir dir;
        // The first part is a real clip in the container that the missing part's extension
        // implies, and the second path is never created. The failure must name the missing file
        // and leave not even a partial file in the output folder.
        const std::string first =
            dir / (std::string(name).ends_with(".MTS") ? "00000.MTS" : "GX010042.MP4");
        test::make_clip(first, {.width = 320, .height = 240});
        const std::string out = dir / "out";
        fs::create_directory(out);
        const auto converted = convert(first, out, {first, dir / name});
        ASSERT_FALSE(converted);
        EXPECT_NE(converted.reason().find(name), std::string::npos) << converted.reason();
        EXPECT_TRUE(fs::is_empty(out));
    }
}

TEST(Joining, TheConcatListHoldsEveryPathAsItIs) {
    struct Case {
        std::vector<std::string> parts;
        std::vector<std::string> durations;
        std::string text;  // after the header line
    };
    // Inside single quotes nothing can be escaped, so a quote in a path closes the string, adds an
    // escaped quote and opens it again. An empty duration writes no line, and one holding a line
    // break is dropped as well, so it cannot add a "file" entry of its own. The last case shows
    // that "." and ".." are resolved and that the list of durations may be shorter than the list
    // of parts.
    const std::vector<Case> cases = {
        {{"/a/it's.MP4", "/a/b|c.MP4"},
         {"1.000000", ""},
         "file 'file:/a/it'\\''s.MP4'\nduration 1.000000\nfile 'file:/a/b|c.MP4'\n"},
        {{"/a/x.MP4"}, {"1\nfile '/etc/passwd'"}, "file 'file:/a/x.MP4'\n"},
        {{"/a/./b/../-i.MP4"}, {}, "file 'file:/a/-i.MP4'\n"},
    };
    for (const auto& c : cases) {
        const auto text = concat_list_text(c.parts, c.durations);
        ASSERT_TRUE(text) << text.reason();
        EXPECT_EQ(*text, "ffconcat version 1.0\n" + c.text);
    }
    // A line break in a path is refused instead of escaped, and the reason has to say so.
    const auto refused = concat_list_text({"/a/one\nline.MP4"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.reason().find("line break"), std::string::npos) << refused.reason();
}

}  // namespace
}  // namespace vc
