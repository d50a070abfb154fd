// Finding the recordings a camera split into several files, from their names and whether one file
// carries on another.
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/sources/recordings.h"
#include "pipeline/sources/settled_recordings.h"
#include "support.h"

namespace {

// Checks how a list of files becomes recordings: recordings_among pairs files by name and asks a
// predicate whether one carries on another. The table test answers that question with stubs, so it
// exercises the name rules alone. The tests after it make real clips with chosen clocks, formats
// and cut points, and put them to the checks that look into the files, both directly and through
// continues_by_look. The last test follows SettledRecordings, which keeps chapters from one take
// call to the next while others of their recording are still arriving.
struct Case {
    const char* what;
    // The input order matters: the expected recordings stand in the order in which their first
    // files come here, even when files of other recordings lie between their parts.
    std::vector<std::string> files;
    // Each recording's parts, in the order they come; a part marked "!" carries a warning.
    std::vector<std::vector<std::string>> recordings;
};

// The recordings as the table writes them.
std::vector<std::vector<std::string>> written(const std::vector<vc::Recording>& recordings) {
    std::vector<std::vector<std::string>> parts;
    for (const auto& recording : recordings) {
        parts.push_back(recording.parts);
        if (!recording.warning.empty()) {
            // A warning belongs to the whole recording, so its mark goes on the first part only,
            // as in {"g/GX030042.MP4!", "g/GX040042.MP4"}. That lets one comparison check both the
            // grouping and the presence of a warning.
            parts.back().front() += "!";
        }
    }
    return parts;
}

// Ends in a slash so that file names can be appended directly. The table test also uses it as a
// prefix to tell which cases need the stricter stub.
const std::string STREAM = "card/PRIVATE/AVCHD/BDMV/STREAM/";

// Which AVCHD file carries on which: the others each start afresh.
bool continues(const std::string& previous, const std::string& next) {
    // Each pair is ordered, earlier file first, and links direct neighbours only. 00000 to 00001
    // and 00001 to 00002 are enough to chain three files, while the absent pair 00002 to 00003
    // makes 00003 start a new recording.
    static const std::set<std::pair<std::string, std::string>> spanned = {
        {STREAM + "00000.MTS", STREAM + "00001.MTS"},
        {STREAM + "00001.MTS", STREAM + "00002.MTS"},
        {STREAM + "00007.MTS", STREAM + "00008.MTS"},
    };
    return spanned.contains({previous, next});
}

TEST(Recordings, SplitFilesAreJoinedAndEveryOtherFileStaysItself) {
    // In the GoPro rows the two digits after the letters count the chapter and the last four name
    // the recording: GX010042 and GX020042 are chapters 1 and 2 of 0042, while GX010043 opens
    // 0043. A chapter whose predecessor is not in the list starts a recording of its own with a
    // warning, so 01, 03, 04 gives {01} and {03!, 04}.
    const std::vector<Case> cases = {
        {"GoPro chapters in natural order, another recording between them",
         {"g/GX010042.MP4", "g/GX010043.MP4", "g/GX020042.MP4", "g/GX030042.MP4", "g/clip.mov"},
         {{"g/GX010042.MP4", "g/GX020042.MP4", "g/GX030042.MP4"},
          {"g/GX010043.MP4"},
          {"g/clip.mov"}}},
        {"the older scheme: GOPR then GP01, GP02",
         {"g/GOPR0007.MP4", "g/GP010007.MP4", "g/GP020007.MP4"},
         {{"g/GOPR0007.MP4", "g/GP010007.MP4", "g/GP020007.MP4"}}},
        {"H.264 and HEVC chapters with the same number are two recordings",
         {"g/GH010042.MP4", "g/GH020042.MP4", "g/GX010042.MP4"},
         {{"g/GH010042.MP4", "g/GH020042.MP4"}, {"g/GX010042.MP4"}}},
        {"the same name in two folders is two recordings",
         {"a/GX010042.MP4", "b/GX020042.MP4"},
         {{"a/GX010042.MP4"}, {"b/GX020042.MP4!"}}},
        {"a lone second chapter stands alone with a warning",
         {"g/GX020042.MP4"},
         {{"g/GX020042.MP4!"}}},
        {"a missing middle chapter splits the recording there",
         {"g/GX010042.MP4", "g/GX030042.MP4", "g/GX040042.MP4"},
         {{"g/GX010042.MP4"}, {"g/GX030042.MP4!", "g/GX040042.MP4"}}},
        {"lower-case names are chapters too",
         {"g/gx010042.mp4", "g/gx020042.mp4"},
         {{"g/gx010042.mp4", "g/gx020042.mp4"}}},
        {"names that only look alike are left alone",
         {"g/GX01004.MP4", "g/GXAB0042.MP4", "g/GX010042.MOV", "g/GX020042.MOV"},
         {{"g/GX01004.MP4"}, {"g/GXAB0042.MP4"}, {"g/GX010042.MOV"}, {"g/GX020042.MOV"}}},
        {"spanned AVCHD files are joined; files that follow by number only are not",
         {STREAM + "00000.MTS", STREAM + "00001.MTS", STREAM + "00002.MTS", STREAM + "00003.MTS",
          STREAM + "00007.MTS", STREAM + "00008.MTS"},
         {{STREAM + "00000.MTS", STREAM + "00001.MTS", STREAM + "00002.MTS"},
          {STREAM + "00003.MTS"},
          {STREAM + "00007.MTS", STREAM + "00008.MTS"}}},
        {"numbered transport streams outside a STREAM folder are asked about too",
         {"x/00000.MTS", "x/00001.MTS"},
         {{"x/00000.MTS", "x/00001.MTS"}}},
        {"other cameras' consecutive names, of one series in one folder",
         {"d/DJI_0009.MP4", "d/C0001.MP4", "d/DJI_0010.MP4", "d/DJI_0012.MP4", "d/C0002.MP4",
          "e/C0003.MP4"},
         {{"d/DJI_0009.MP4", "d/DJI_0010.MP4"},
          {"d/C0001.MP4", "d/C0002.MP4"},
          {"d/DJI_0012.MP4"},
          {"e/C0003.MP4"}}},
        {"a recorder's numbered takes are each a recording",
         {"z/ZOOM0001.WAV", "z/ZOOM0002.WAV"},
         {{"z/ZOOM0001.WAV"}, {"z/ZOOM0002.WAV"}}},
        {"another extension, another count of digits or a short number is another series",
         {"c/MVI_0001.MOV", "c/MVI_0002.MP4", "c/A001.MP4", "c/A0002.MP4", "c/clip1.mp4",
          "c/clip2.mp4"},
         {{"c/MVI_0001.MOV"},
          {"c/MVI_0002.MP4"},
          {"c/A001.MP4"},
          {"c/A0002.MP4"},
          {"c/clip1.mp4"},
          {"c/clip2.mp4"}}},
    };
    // Agrees to every join, so whatever stays apart in these cases was separated by its name or
    // folder.
    const auto joined_everything = [](const std::string&, const std::string&) { return true; };
    for (const auto& c : cases) {
        // The first file decides for the whole case, so a row must not mix STREAM paths with
        // others. With the stub that agrees to everything, 00000 to 00003 would become one
        // recording.
        const bool avchd = c.files.front().starts_with(STREAM);
        // Naming ContinuesRecording on one arm gives the conditional a common type; the function
        // and the lambda have none otherwise.
        EXPECT_EQ(written(vc::recordings_among(
                      c.files, avchd ? vc::ContinuesRecording(continues) : joined_everything)),
                  c.recordings)
            << c.what;
    }
}

TEST(Recordings, TheWarningNamesTheMissingChapter) {
    // One file makes no pair to ask about, so an empty predicate will do. In the older scheme
    // GOPR0007 is chapter 1 and GP010007 chapter 2, which makes GP020007 chapter 3: one more than
    // the number in its name.
    const auto lone = vc::recordings_among({"g/GP020007.MP4"}, {});
    ASSERT_EQ(lone.size(), 1U);
    EXPECT_NE(lone[0].warning.find("GP020007.MP4 is chapter 3"), std::string::npos)
        << lone[0].warning;
    EXPECT_NE(lone[0].warning.find("chapter 1 (GOPR0007.MP4) is missing"), std::string::npos)
        << lone[0].warning;
}

// Two files named as chapters of one GoPro recording are joined only when the second carries on
// the first: its timecode runs on, its recording time lies within the two chapters' lengths and
// its formats are the same; two unrelated recordings that share a number stay apart, with a
// warning on the later one.
TEST(Recordings, GoProChaptersAreJoinedOnlyWhenTheyCarryOn) {
    const vc::test::TempDir dir;
    // An empty recording time leaves out the timecode as well, so a clip has both clocks or
    // neither.
    const auto chapter = [](const std::string& recorded, const std::string& timecode,
                            int width = 320) {
        // Each clip lasts one second, which fixes what carrying on means below: a chapter begun at
        // 10:00:00:00 is followed by one at 10:00:01:00.
        vc::test::ClipOptions clip{.width = width, .seconds = 1, .rate = 10};
        if (!recorded.empty()) {
            clip.extra = {"-metadata", "creation_time=" + recorded, "-timecode", timecode};
        }
        return clip;
    };
    // Shared by the three cases with clocks, which differ only in the second chapter. In two of
    // them just one clock is off, the date or the timecode, and that alone must keep the files
    // apart.
    const auto first = chapter("2025-01-10T10:00:00Z", "10:00:00:00");
    const struct {
        const char* what;
        vc::test::ClipOptions first;
        vc::test::ClipOptions second;
        bool joined;
    } cases[] = {
        {"clocks that run on", first, chapter("2025-01-10T10:00:01Z", "10:00:01:00"), true},
        {"six months later", first, chapter("2025-07-10T10:00:01Z", "10:00:01:00"), false},
        {"another timecode", first, chapter("2025-01-10T10:00:01Z", "14:00:00:00"), false},
        {"no clocks, and the same formats", chapter("", ""), chapter("", ""), true},
        {"no clocks, and another picture size", chapter("", ""), chapter("", "", 640), false},
    };
    int folder = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses the same two file names, so each needs a folder of its own.
        const std::filesystem::path gopro = dir.path() / std::to_string(++folder);
        std::filesystem::create_directories(gopro);
        const std::string one = (gopro / "GH010200.MP4").string();
        const std::string two = (gopro / "GH020200.MP4").string();
        vc::test::make_clip(one, c.first);
        vc::test::make_clip(two, c.second);
        const auto found = vc::recordings_among({one, two}, vc::continues_by_look());
        // Has to be an ASSERT, because found[1] is read below and exists only when the files
        // stayed apart.
        ASSERT_EQ(found.size(), c.joined ? 1U : 2U);
        if (!c.joined) {
            EXPECT_EQ(found[1].warning,
                      "GH020200.MP4 is named as chapter 2 of a GoPro recording but does not carry "
                      "on GH010200.MP4 (its recording time, timecode or format differs); it is "
                      "converted without the chapters before it.");
        }
    }
}

// A camcorder's recording cut in the middle of a group of pictures, as AVCHD cameras span a
// recording over several files, and a recording of its own after it.
TEST(Recordings, SpannedFilesAreToldFromFilesThatOnlyFollowByNumber) {
    const vc::test::TempDir dir;
    const std::filesystem::path stream = dir.path() / "PRIVATE/AVCHD/BDMV/STREAM";
    std::filesystem::create_directories(stream);
    const std::string whole = dir / "whole.mts";
    // At 25 pictures a second, a group of 50 lasts two seconds, so the four seconds hold more than
    // one group and a cut can fall away from a key frame.
    const vc::test::ClipOptions camcorder{.width = 160,
                                          .height = 120,
                                          .seconds = 4,
                                          .rate = 25,
                                          .extra = {"-g", "50", "-bf", "2", "-c:a", "ac3"}};
    vc::test::make_clip(whole, camcorder);
    const std::string bytes = vc::test::read_file(whole);
    // Cut on a transport packet's boundary, as cameras do, in the middle of the second group.
    const std::size_t cut = bytes.size() * 47 / 100 / 188 * 188;
    const std::string first = (stream / "00000.MTS").string();
    const std::string second = (stream / "00001.MTS").string();
    const std::string separate = (stream / "00002.MTS").string();
    // The two pieces share the cut point without gap or overlap, so joined end to end they give
    // the bytes of whole.mts again.
    vc::test::write_file(first, bytes.substr(0, cut));
    vc::test::write_file(second, bytes.substr(cut));
    // Made with the same options as the cut recording, so its format gives nothing away: only its
    // content can show that it does not follow 00001.MTS.
    vc::test::make_clip(separate, camcorder);
    // A copy with only the width changed, so that the picture size is the one setting in which
    // this clip differs from the one before it.
    auto other_format = camcorder;
    other_format.width = 320;
    const std::string resized = (stream / "00003.MTS").string();
    vc::test::make_clip(resized, other_format);

    // The question has a direction: the same two files give true in order and false when swapped.
    // A file that cannot be found is a plain false, not an exception.
    EXPECT_TRUE(vc::spanned_file_continues(first, second));
    EXPECT_FALSE(vc::spanned_file_continues(second, separate)) << "a recording of its own";
    EXPECT_FALSE(vc::spanned_file_continues(second, first)) << "the wrong way round";
    EXPECT_FALSE(vc::spanned_file_continues(separate, resized)) << "another picture size";
    EXPECT_FALSE(vc::spanned_file_continues(first, dir / "missing.MTS"));

    // The same files again through the general predicate: the two pieces form one recording and
    // the other two files one each, which makes three.
    const auto found =
        vc::recordings_among({first, second, separate, resized}, vc::continues_by_look());
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0].parts, (std::vector<std::string>{first, second}));
}

// A cut seconds before the next key frame: the second file holds no picture parameters as far as
// ffprobe first looks, and still carries on the first.
TEST(Recordings, ASpanCutFarFromTheNextKeyFrameIsFound) {
    const vc::test::TempDir dir;
    const std::filesystem::path stream = dir.path() / "PRIVATE/AVCHD/BDMV/STREAM";
    std::filesystem::create_directories(stream);
    const std::string whole = dir / "whole.mts";
    // Noise coded losslessly fills the bytes before the only later key frame, at 10 s, as a
    // camcorder's high rate does.
    vc::test::make_clip(
        whole, {.width = 160,
                .height = 120,
                .seconds = 12,
                .rate = 25,
                .extra = {"-vf", "noise=alls=100:allf=t", "-c:v", "libx264", "-qp", "0", "-g",
                          "250", "-sc_threshold", "0", "-bf", "2", "-c:a", "ac3", "-f", "mpegts"}});
    const std::string bytes = vc::test::read_file(whole);
    // Integer division rounds the 5% point down to a whole 188-byte packet. For 1880188 bytes, 5%
    // is 94009, which holds 500 full packets, so the cut falls at 94000. A group of 250 pictures
    // at 25 a second puts the next key frame at 10 s, far behind that point.
    const std::size_t cut = bytes.size() * 5 / 100 / 188 * 188;
    const std::string first = (stream / "00000.MTS").string();
    const std::string second = (stream / "00001.MTS").string();
    vc::test::write_file(first, bytes.substr(0, cut));
    vc::test::write_file(second, bytes.substr(cut));
    // ffprobe names the stream once in its program and once by itself.
    ASSERT_EQ(vc::test::lines_of(vc::test::probe_field(second, "v:0", "width")).front(), "0")
        << "ffprobe's first look reached the key frame: the cut is not far enough from it";

    // Means something only because of the ASSERT above: had ffprobe's first look already found the
    // width, this would pass without testing the distant key frame.
    EXPECT_TRUE(vc::spanned_file_continues(first, second));
}

// Two files of another camera whose names follow each other, each made with the clocks given.
TEST(Recordings, NumberedFilesAreOneRecordingWhenEveryClockCarriesOn) {
    // The two clocks are set independently here, so a case can give either one, both or none.
    struct Clocks {
        std::string timecode;       // "" for none
        std::string creation_time;  // "" for none
        int width = 160;
    };
    struct ClockCase {
        const char* what;
        std::string first_name;
        std::string second_name;
        Clocks first;
        Clocks second;
        bool one_recording;
    };
    // Every clip lasts one second, so a clock carries on when the second file's value is one
    // second later: 23:59:59:00 is followed by 00:00:00:00, with the date moving on too. One clock
    // that agrees is enough if it is the only one, but one that jumps outweighs another that runs
    // on. Without clocks the files stay apart, unlike GoPro chapters, whose names already claim a
    // common recording.
    const std::vector<ClockCase> cases = {
        {"the recording time carries on",
         "DJI_0001.MP4",
         "DJI_0002.MP4",
         {"", "2024-05-01T10:00:00Z"},
         {"", "2024-05-01T10:00:01Z"},
         true},
        {"the timecode carries on",
         "C0001.MP4",
         "C0002.MP4",
         {"01:00:00:00", ""},
         {"01:00:01:00", ""},
         true},
        {"both carry on, the timecode over midnight",
         "P1000001.MP4",
         "P1000002.MP4",
         {"23:59:59:00", "2024-05-01T23:59:59Z"},
         {"00:00:00:00", "2024-05-02T00:00:00Z"},
         true},
        {"both start afresh: a later recording",
         "MVI_0001.MOV",
         "MVI_0002.MOV",
         {"01:00:00:00", "2024-05-01T10:00:00Z"},
         {"01:05:00:00", "2024-05-01T10:05:00Z"},
         false},
        {"a record-run timecode carries on, the recording time jumps",
         "C0003.MP4",
         "C0004.MP4",
         {"01:00:00:00", "2024-05-01T10:00:00Z"},
         {"01:00:01:00", "2024-05-01T11:30:00Z"},
         false},
        {"no clock to tell by", "P1000003.MP4", "P1000004.MP4", {}, {}, false},
        {"another picture size",
         "C0005.MP4",
         "C0006.MP4",
         {"01:00:00:00"},
         {"01:00:01:00", "", 320},
         false},
    };
    // All cases share this directory, so each row needs file names that no other row uses.
    const vc::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto make = [&](const std::string& name, const Clocks& clocks) {
            vc::test::ClipOptions options{
                .width = clocks.width, .height = 120, .seconds = 1, .rate = 25};
            if (!clocks.timecode.empty()) {
                // Appended rather than assigned, so that the timecode and the recording time can
                // both be given.
                options.extra.insert(options.extra.end(), {"-timecode", clocks.timecode});
            }
            if (!clocks.creation_time.empty()) {
                options.extra.insert(options.extra.end(),
                                     {"-metadata", "creation_time=" + clocks.creation_time});
            }
            const std::string path = dir / name;
            vc::test::make_clip(path, options);
            return path;
        };
        const std::string first = make(c.first_name, c.first);
        const std::string second = make(c.second_name, c.second);
        // Asked twice, of the check itself and through the grouping, so that continues_by_look is
        // also shown to apply this check to such names.
        EXPECT_EQ(vc::numbered_file_continues(first, second), c.one_recording);
        EXPECT_EQ(vc::recordings_among({first, second}, vc::continues_by_look()).size(),
                  c.one_recording ? 1U : 2U);
    }
}

}  // namespace

namespace {

// What a watch makes of chapters that settle one by one while others are still arriving.
TEST(SettledRecordings, AChapterWaitsOnlyWhileAnotherOfItsRecordingArrives) {
    // Every chapter asked about carries on the one before it.
    const auto by_name = [](const std::string&, const std::string&) { return true; };
    // One object serves all the calls below; what an earlier take held back is still in it for the
    // next.
    vc::SettledRecordings watch;

    // The first list has settled, the second is still arriving. GX010042 is held because GX020042
    // shares its recording; GX010043 belongs to another recording and holds nothing up, and
    // other.mp4 goes at once.
    auto taken = watch.take({"w/GX010042.MP4", "w/other.mp4"}, {"w/GX020042.MP4", "w/GX010043.MP4"},
                            by_name);
    EXPECT_EQ(written(taken.ready), (std::vector<std::vector<std::string>>{{"w/other.mp4"}}));
    EXPECT_EQ(
        taken.began_waiting,
        (std::vector<std::pair<std::string, std::string>>{{"w/GX010042.MP4", "w/GX020042.MP4"}}));

    // Nothing new has settled and the awaited chapter is still arriving, so GX010042 stays held
    // without being passed in again.
    taken = watch.take({}, {"w/GX020042.MP4"}, by_name);
    EXPECT_TRUE(taken.ready.empty());
    EXPECT_TRUE(taken.began_waiting.empty()) << "said once";

    // The awaited chapter has settled and nothing else is arriving, so the held file and the new
    // one come out together as one recording.
    taken = watch.take({"w/GX020042.MP4"}, {}, by_name);
    EXPECT_EQ(written(taken.ready),
              (std::vector<std::vector<std::string>>{{"w/GX010042.MP4", "w/GX020042.MP4"}}));
    EXPECT_TRUE(watch.waiting().empty());

    // The chapter it waited for went away before it settled: the first goes by itself.
    watch.take({"w/GX010050.MP4"}, {"w/GX020050.MP4"}, by_name);
    // GX020050 is now in neither list, so there is nothing left to wait for. The expected name has
    // no "!", since a first chapter by itself lacks nothing before it.
    taken = watch.take({}, {}, by_name);
    EXPECT_EQ(written(taken.ready), (std::vector<std::vector<std::string>>{{"w/GX010050.MP4"}}));
}

}  // namespace
