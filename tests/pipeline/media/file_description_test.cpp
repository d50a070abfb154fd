/*
 * Tests the program's own reading of media files by comparing it with the answer of the real
 * ffprobe. Most checks follow one path: ffmpeg makes a small clip in a scratch folder,
 * describe_file reads it, and ffprobe_answer gives the reference as JSON. The within helper then
 * compares the two by inclusion, because neither side has to hold all that the other holds. The
 * remaining tests look at what ffprobe is not asked about: concurrent reads, tags that are not
 * UTF-8, a zeroed matrix, error text and a stop request. The tests need ffmpeg with the encoders
 * they name, as well as ffprobe.
 */
#include "pipeline/media/file_description.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/tool_commands.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// ffprobe's answer without what the program never reads: the programmes of a transport stream
// (their streams are the file's), a frame's empty side data.
json ffprobe_answer(Args arguments, const std::string& path) {
    // The arguments come by value, so these additions leave the caller's list as it was. With "-v
    // error" the error text shown on failure holds errors only, and "-of json" makes the output
    // parseable.
    arguments.insert(arguments.begin(), {"-v", "error"});
    arguments.insert(arguments.end(), {"-of", "json"});
    const auto result = run_captured(ffprobe_command(arguments, as_tool_path(path)));
    EXPECT_EQ(result.outcome, ToolExit::succeeded) << result.err;
    json answer = json::parse(result.out);
    // Erasing a key that is absent does nothing, so files without programmes need no check.
    answer.erase("programs");
    if (answer.contains("frames")) {
        for (auto& frame : answer["frames"]) {
            frame.erase("side_data_list");
        }
    }
    return answer;
}

// Whether every member of `part` stands in `whole` with the same value, arrays item by item.
testing::AssertionResult within(const json& part, const json& whole, const std::string& where) {
    // Inclusion goes one way: members found only in `whole` are ignored, so callers choose the
    // direction by the order of the arguments.
    if (part.is_object() && whole.is_object()) {
        for (const auto& [key, value] : part.items()) {
            // This has to come before whole[key], since indexing a const json object with a
            // missing key is undefined.
            if (!whole.contains(key)) {
                return testing::AssertionFailure() << where << "." << key << " = " << value.dump()
                                                   << " is missing from " << whole.dump();
            }
            // The path grows with each level, so a failure deep inside reads like
            // "streams[0].tags.title is ...".
            if (auto inner = within(value, whole[key], where + "." + key); !inner) {
                return inner;
            }
        }
        return testing::AssertionSuccess();
    }
    // Arrays of different lengths skip this branch and fail at the plain comparison below, which
    // prints both in full.
    if (part.is_array() && whole.is_array() && part.size() == whole.size()) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (auto inner = within(part[i], whole[i], where + "[" + std::to_string(i) + "]");
                !inner) {
                return inner;
            }
        }
        return testing::AssertionSuccess();
    }
    // Reached by plain values and by mismatched kinds. The string "25" and the number 25 are not
    // equal here, so the type of a value counts too.
    if (part == whole) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << where << " is " << part.dump() << " against " << whole.dump();
}

// Keeps only the video frames, in their order, since ffprobe also lists the sound frames and
// within wants arrays of equal length. An answer without frames gives an empty array.
json video_frames(const json& answer) {
    json frames = json::array();
    for (const auto& frame : answer.value("frames", json::array())) {
        if (frame.value("media_type", "") == "video") {
            frames.push_back(frame);
        }
    }
    return frames;
}

// The program's own reading of a file says what ffprobe says of it: all it gives is in ffprobe's
// full description, and all ffprobe answers to the program's own questions is in it.
void expect_described_as_ffprobe_does(const std::string& path) {
    // Names the file in each failure below, as one test calls this for many files. The ASSERT
    // lines leave only this function, so the caller goes on to its next file.
    SCOPED_TRACE(path);
    const auto ours = describe_file(as_tool_path(path), {.packets = SOURCE_PACKETS_READ});
    ASSERT_TRUE(ours) << ours.reason();
    const auto with_frames = describe_file(as_tool_path(path), {.frame_packets = 8});
    ASSERT_TRUE(with_frames) << with_frames.reason();

    // The intervals "%+#4" and "%+#8" stop ffprobe after the first 4 and 8 packets. They have to
    // match SOURCE_PACKETS_READ and frame_packets above, because within refuses arrays of
    // different lengths; change them together.
    const json full = ffprobe_answer({"-show_streams", "-show_format"}, path);
    const json packets = ffprobe_answer({"-show_packets", "-read_intervals", "%+#4"}, path);
    const json frames = ffprobe_answer({"-show_frames", "-read_intervals", "%+#8"}, path);
    EXPECT_TRUE(within((*ours)["streams"], full["streams"], "streams"));
    EXPECT_TRUE(within((*ours)["format"], full["format"], "format"));
    EXPECT_TRUE(within((*ours)["packets"], packets["packets"], "packets"));
    EXPECT_TRUE(within(with_frames->at("frames"), video_frames(frames), "frames"));

    // Takes the program's real probe command, so a field added to it is checked here as well. Its
    // first and last items go because ffprobe_answer supplies the program and the file itself.
    Args source_probe = source_probe_command(path);
    source_probe.erase(source_probe.begin());  // the program
    source_probe.pop_back();                   // the file
    const json asked = ffprobe_answer(source_probe, path);
    // Here the direction turns round: what ffprobe answers must be in our description, so a field
    // we leave out fails the test.
    EXPECT_TRUE(within(asked, *ours, "source probe"));
    const json checked = ffprobe_answer(
        {"-show_entries",
         "format=format_name,duration,size:frame=media_type,interlaced_frame,top_field_first",
         "-read_intervals", "%+#8"},
        path);
    EXPECT_TRUE(within(checked["format"], with_frames->at("format"), "check"));
    EXPECT_TRUE(within(video_frames(checked), with_frames->at("frames"), "check"));
}

// The output path goes last, after the options that apply to it. With "-nostdin" and "-y" ffmpeg
// neither waits for input nor asks before overwriting.
void make(const std::string& path, const Args& options) {
    Args command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(path);
    test::run_tool(command);
}

// Generated inputs of one second each: 25 pictures of 320x240, and a tone at 48000 Hz. No sample
// file is needed.
const Args PICTURE = {"-f", "lavfi", "-i", "testsrc2=duration=1:size=320x240:rate=25"};
const Args SOUND = {"-f", "lavfi", "-i", "sine=duration=1:sample_rate=48000"};

// The first list is a copy, so PICTURE and SOUND stay unchanged for the next call.
Args with(Args options, const Args& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

TEST(FileDescription, IsFfprobesForFilesOfManyKinds) {
    const test::ScopedWorkingDir dir;
    const Args both = with(PICTURE, SOUND);
    make("rotated.mp4", with(both, {"-c:v", "libx264", "-c:a", "aac", "-metadata:s:v", "rotate=90",
                                    "-metadata", "creation_time=2026-06-01T10:11:12Z"}));
    // Interlaced MPEG-2, top field first, gives the frame flags something other than zero to
    // compare.
    make("fields.ts",
         with(both, {"-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-c:a", "mp2"}));
    make("intermediate.mov",
         with(both, {"-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p", "-c:a",
                     "pcm_s24le", "-timecode", "01:02:03:04"}));
    make("sound.wav", with(SOUND, {"-c:a", "pcm_s16le"}));
    make("vp9.webm", with(both, {"-c:v", "libvpx-vp9", "-c:a", "libopus"}));
    // Has to be made before covered.m4a, which takes it as its second input and carries it as an
    // attached picture rather than a film.
    make("cover.png", with(PICTURE, {"-frames:v", "1"}));
    make("covered.m4a", with(SOUND, {"-i", "cover.png", "-map", "0", "-map", "1", "-c:a", "aac",
                                     "-c:v", "copy", "-disposition:v", "attached_pic"}));
    fs::copy_file("rotated.mp4", "concat:rotated.mp4");
    for (const char* name : {"rotated.mp4", "fields.ts", "intermediate.mov", "sound.wav",
                             "vp9.webm", "covered.m4a", "concat:rotated.mp4"}) {
        // The absolute path matters for the last name: "concat:rotated.mp4" alone would be taken
        // for ffmpeg's concat protocol, but after a leading folder it is an ordinary file.
        expect_described_as_ffprobe_does(fs::absolute(name));
    }
}

TEST(FileDescription, IsFfprobesForRealFootage) {
    // Looks at the top level of the folder only, and skips Markdown notes. A folder that doesn't
    // exist throws, which fails the test.
    for (const auto& entry : fs::directory_iterator(VC_FOOTAGE_DIR)) {
        if (entry.path().extension() != ".md") {
            expect_described_as_ffprobe_does(entry.path());
        }
    }
}

// Reads on several threads at once (the scan beside the probe, several files at once) each read
// their own file, even manifests, whose reader cleans up a library's global state as it ends.
TEST(FileDescription, IsReadOnManyThreadsAtOnce) {
    const test::ScopedWorkingDir dir;
    test::write_file(
        "dash.mpd",
        R"(<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" )"
        R"(profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" mediaPresentationDuration="PT1S" )"
        R"(minBufferTime="PT1S"><Period><AdaptationSet mimeType="video/mp4"><Representation )"
        R"(id="v" bandwidth="1000"><BaseURL>http://127.0.0.1:9/a.mp4</BaseURL></Representation>)"
        R"(</AdaptationSet></Period></MPD>)");
    // Atomic, because eight threads add to it without a lock.
    std::atomic<int> refused = 0;
    {
        // The block ends the life of the jthreads, and their destructors join. Without it the
        // count would be compared while reads were still running.
        std::vector<std::jthread> readers;
        for (int thread = 0; thread < 8; ++thread) {
            readers.emplace_back([&refused] {
                for (int read = 0; read < 10; ++read) {
                    const auto described = describe_file("dash.mpd", {});
                    // Adds 1 only for a failure with the expected reason; the reason is asked for
                    // only once the read is known to have failed. A read that fails for another
                    // cause leaves the sum short.
                    refused += !described &&
                               described.reason().find("not on whitelist") != std::string::npos;
                }
            });
        }
    }
    // 8 threads with 10 reads each.
    EXPECT_EQ(refused, 80);
}

// A tag in Latin-1 ("été") is text all the same, its bytes that are not UTF-8 replaced.
TEST(FileDescription, KeepsTagsOfAnyBytesAsText) {
    const test::ScopedWorkingDir dir;
    // 0xE9 followed by "t" is not a valid UTF-8 sequence, so each such byte becomes one U+FFFD
    // while the "t" stays.
    make("latin1.mp4", with(PICTURE, {"-c:v", "libx264", "-metadata", "title=\xe9t\xe9"}));
    const auto described = describe_file("latin1.mp4", {});
    ASSERT_TRUE(described) << described.reason();
    EXPECT_EQ(described->at("format").at("tags").at("title"), "\ufffdt\ufffd");
    // dump() throws on strings that are not UTF-8, so this fails if a raw byte gets through
    // anywhere in the description.
    EXPECT_NO_THROW(described->dump());
}

// A track matrix of zeros, which some writers leave, shows as a matrix with no angle.
TEST(FileDescription, GivesNoRotationForAMatrixOfZeros) {
    const test::ScopedWorkingDir dir;
    make("rotated.mp4", with(PICTURE, {"-c:v", "libx264", "-metadata:s:v", "rotate=90"}));
    std::string bytes = test::read_file("rotated.mp4");
    // The offset is that of the box's type. The matrix starts 4 bytes of type and 40 of fields
    // later, at 44, and takes nine 4-byte values, 36 bytes. Writing the same number of bytes keeps
    // the box sizes and offsets in the file valid.
    const std::size_t track_header = bytes.find("tkhd");
    ASSERT_NE(track_header, std::string::npos);
    // Version 0: the matrix follows 40 bytes of times, ids, layer and volume.
    bytes.replace(track_header + 44, 36, std::string(36, '\0'));
    test::write_file("zeros.mp4", bytes);

    const auto described = describe_file("zeros.mp4", {});
    ASSERT_TRUE(described) << described.reason();
    const json& video = described->at("streams").at(0);
    // The side data must still be there: leaving out the whole entry would hide the matrix instead
    // of showing it without an angle.
    ASSERT_TRUE(video.contains("side_data_list")) << video.dump();
    EXPECT_EQ(video["side_data_list"][0]["side_data_type"], "Display Matrix");
    EXPECT_FALSE(video["side_data_list"][0].contains("rotation"));
}

// As ffprobe's error text: what the libraries said, and last the file and the error.
TEST(FileDescription, FailsWithFfprobesWords) {
    const test::ScopedWorkingDir dir;
    test::write_file("notes.mp4", "this is not a video\n");
    test::write_file("list.m3u8",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:9/a.ts\n"
                     "#EXT-X-ENDLIST\n");
    // `said` may stand anywhere in the reason, while `last` must be its whole last nonblank line.
    const struct {
        std::string path;
        std::string said;
        std::string last;
    } cases[] = {
        {"notes.mp4", "moov atom not found", "notes.mp4: Invalid data found when processing input"},
        {"missing.mp4", "", "missing.mp4: No such file or directory"},
        {"list.m3u8", "Protocol 'http' not on whitelist 'file'!",
         "list.m3u8: Invalid data found when processing input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto described = describe_file(c.path, {});
        ASSERT_FALSE(described);
        EXPECT_NE(described.reason().find(c.said), std::string::npos) << described.reason();
        EXPECT_EQ(last_nonblank_line(described.reason()), c.last);
    }

    std::stop_source stopped;
    // Stopped before the call, so the result doesn't depend on timing. The clip itself is
    // readable, which leaves the stop as the cause of the failure.
    stopped.request_stop();
    make("clip.mp4", with(PICTURE, {"-c:v", "libx264"}));
    const auto described = describe_file("clip.mp4", {}, stopped.get_token());
    ASSERT_FALSE(described);
    EXPECT_EQ(described.failure().kind, FailureKind::stopped);
}

}  // namespace
}  // namespace vc
