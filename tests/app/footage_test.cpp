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

#include "pipeline/sources/probe.h"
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

}  // namespace
