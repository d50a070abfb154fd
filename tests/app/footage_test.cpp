// video-converter-cli on what real cameras and phones write (tests/footage, SOURCES.md there):
// dates, zones and camera names the container does not hold, and tracks besides the picture and
// sound, with small clips made here around them.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pipeline/media/probe.h"
#include "program.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vc::test::TempDir;

std::string footage(const std::string& name) {
    return std::string(VC_FOOTAGE_DIR) + "/" + name;
}

class FootageTest : public testing::Test {
  protected:
    // Runs the program with `args` in the test's directory, with the environment changed by
    // `changes`, and returns its --json lines.
    std::vector<json> convert(const std::vector<std::string>& args,
                              std::map<std::string, std::string> changes = {}) {
        std::vector<std::string> command = {VC_CLI_PATH, "--json", "-o", "out"};
        command.insert(command.end(), args.begin(), args.end());
        fs::create_directories(dir_ / "out");
        changes["TMPDIR"] = tmp_.str();
        vc::test::StartedProgram cli(command, dir_.str(), changes);
        const auto finished = cli.wait_for(120s);
        if (!finished) {
            ADD_FAILURE() << "video-converter-cli did not end";
            return {};
        }
        err_ = finished->err;
        std::vector<json> lines;
        for (const auto& line : vc::test::lines_of(finished->out)) {
            lines.push_back(json::parse(line));
        }
        return lines;
    }

    // The output's container and stream tags and its streams' kinds, codecs and tags.
    static json described(const std::string& path) {
        return json::parse(vc::test::run_tool(
            {"ffprobe", "-v", "error", "-show_entries",
             "stream=codec_type,codec_name,codec_tag_string:format_tags", "-of", "json", path}));
    }

    static long file_time(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mtime;
    }

    TempDir dir_;
    TempDir tmp_;
    std::string err_;
};

// An AVCHD camcorder keeps its date (with its zone) and model inside the video stream, where only
// MediaInfo reads them; an iPhone's creationdate keeps its zone and the moment recording began,
// 17 s before the file's creation_time. Each is what --json says, what the output's tags hold
// (as plain tags, or as Apple's keys where the source had them) and the output file's date.
TEST_F(FootageTest, TheCamerasDateZoneAndNameAreKept) {
    const struct {
        const char* file;
        const char* recorded;  // as --json gives it
        const char* utc;       // the same moment
        const char* camera;
        const char* tag_prefix;
        const char* make;
        const char* model;
    } cases[] = {
        {"sony-ilce7m3.mts", "2019-04-24T22:24:00+02:00", "2019-04-24T20:24:00Z", "Sony ILCE-7M3",
         "", "Sony", "ILCE-7M3"},
        {"iphone6-with-gps.mov", "2019-07-24T11:25:40+03:00", "2019-07-24T08:25:40Z",
         "Apple iPhone 6", "com.apple.quicktime.", "Apple", "iPhone 6"},
    };
    std::vector<std::string> inputs;
    for (const auto& c : cases) {
        inputs.push_back(footage(c.file));
    }
    const auto lines = convert(inputs);
    ASSERT_EQ(lines.size(), std::size(cases)) << err_;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(lines[i]["ok"]) << lines[i];
        EXPECT_EQ(lines[i]["recorded"], c.recorded);
        EXPECT_EQ(lines[i]["camera"], c.camera);
        const std::string output = lines[i]["output"];
        const json tags = described(output)["format"]["tags"];
        const auto utc = vc::parse_creation_time(c.utc);
        EXPECT_EQ(vc::parse_creation_time(tags.value("creation_time", "")), utc) << tags;
        EXPECT_EQ(tags.value(std::string(c.tag_prefix) + "make", ""), c.make) << tags;
        EXPECT_EQ(tags.value(std::string(c.tag_prefix) + "model", ""), c.model) << tags;
        EXPECT_EQ(file_time(output), utc->time_since_epoch().count());
    }
}

// A camera that writes its clock without a zone (here as a QuickTime date, which MediaInfo reads)
// keeps the reading as written: --json gives it without a zone, and the output is stamped with
// that reading in the machine's own zone, not as though it were UTC.
TEST_F(FootageTest, ALocalTimeWithoutAZoneIsNotShifted) {
    const std::string clip = dir_ / "local.mov";
    vc::test::make_clip(clip, {.extra = {"-metadata", "date=2026-06-01T10:11:12"}});
    const auto lines = convert({clip}, {{"TZ", "JST-9"}});
    ASSERT_EQ(lines.size(), 1u) << err_;
    ASSERT_TRUE(lines[0]["ok"]) << lines[0];
    EXPECT_EQ(lines[0]["recorded"], "2026-06-01T10:11:12");
    EXPECT_TRUE(lines[0]["camera"].is_null());
    const std::string output = lines[0]["output"];
    const auto utc = vc::parse_creation_time("2026-06-01T01:11:12Z");
    EXPECT_EQ(
        vc::parse_creation_time(described(output)["format"]["tags"].value("creation_time", "")),
        utc);
    EXPECT_EQ(file_time(output), utc->time_since_epoch().count());
}

// The data in `path`'s data track `track` ("0:2"), byte for byte.
std::string data_track(const std::string& path, const std::string& track) {
    return vc::test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", track, "-c",
                               "copy", "-f", "data", "-"});
}

// GoPro's telemetry (gpmd), which stabilisers read, is carried into the output byte for byte
// beside the timecode; the tracks the QuickTime format cannot carry (GoPro's recovery track,
// Apple's metadata tracks) are each named in a warning, on the console and in --json.
TEST_F(FootageTest, TelemetryIsKeptAndWhatCannotBeCarriedIsNamed) {
    const auto lines =
        convert({footage("gopro-max-heromode.mp4"), footage("iphone6-with-gps.mov")});
    ASSERT_EQ(lines.size(), 2u) << err_;
    ASSERT_TRUE(lines[0]["ok"]) << lines[0];
    ASSERT_TRUE(lines[1]["ok"]) << lines[1];
    EXPECT_EQ(lines[0]["dropped"],
              json({"Left out data track 3 (fdsc): the QuickTime format cannot carry it."}));
    EXPECT_EQ(lines[1]["dropped"],
              json({"Left out data track 1 (mebx): the QuickTime format cannot carry it.",
                    "Left out data track 2 (mebx): the QuickTime format cannot carry it."}));
    EXPECT_NE(err_.find("Warning: Left out data track 3 (fdsc)"), std::string::npos) << err_;

    const std::string output = lines[0]["output"];
    std::vector<std::string> data;
    const json streams = described(output)["streams"];
    for (const auto& stream : streams) {
        if (stream["codec_type"] == "data") {
            data.push_back(stream.value("codec_tag_string", ""));
        }
    }
    EXPECT_EQ(data, (std::vector<std::string>{"gpmd", "tmcd"}));
    EXPECT_EQ(data_track(output, "0:d:0"), data_track(footage("gopro-max-heromode.mp4"), "0:3"));
}

// A sound track that no decoder reads (an iPhone Pro's spatial APAC track) is left out with a
// warning instead of failing the file, and the check counts the track that was kept.
TEST_F(FootageTest, AnUndecodableSoundTrackIsLeftOutWithAWarning) {
    const std::string clip = dir_ / "spatial.mov";
    vc::test::make_undecodable_sound_clip(clip);
    const auto lines = convert({clip});
    ASSERT_EQ(lines.size(), 1u) << err_;
    ASSERT_TRUE(lines[0]["ok"]) << lines[0];
    EXPECT_EQ(lines[0]["audio_tracks"], 1);
    const json warning = "Left out sound track 2 (apac): no decoder reads it.";
    EXPECT_EQ(lines[0]["dropped"], json::array({warning}));
    EXPECT_NE(err_.find("Warning: " + warning.get<std::string>()), std::string::npos) << err_;
}

}  // namespace
