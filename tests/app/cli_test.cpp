// video-converter-cli as a user runs it: the built program as a process of its own, real ffprobe
// and ffmpeg on generated clips, real yt-dlp against a server on 127.0.0.1.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "camera_card.h"
#include "cli_fixture.h"
#include "http_server.h"
#include "pipeline/base/text.h"
#include "pipeline/kinds.h"
#include "pipeline/media/probe.h"
#include "pipeline/output_kind.h"
#include "program.h"
#include "support.h"

namespace {

using namespace cli_test;

// Relative names, one that starts with "-", a text file posing as a video and a missing file: the
// good ones are converted, the others fail with the reason and the run says so in its status.
TEST_F(CliTest, EachItemIsReportedAndABadOneFailsTheRun) {
    vc::test::make_clip(dir_ / "-first.mp4");
    vc::test::make_clip(dir_ / "second.mp4");
    vc::test::write_file(dir_ / "notes.mp4", "not a video\n");
    fs::create_directory(dir_ / "out");

    const auto finished =
        run({"--json", "-o", "out", "--", "-first.mp4", "second.mp4", "notes.mp4", "missing.mp4"});
    EXPECT_EQ(finished.status, 1) << finished.err;
    const std::string out = dir_ / "out";
    EXPECT_EQ(vc::test::name_set_in(out),
              (std::set<std::string>{"-first_DR_compatible.mov", "second_DR_compatible.mov"}));
    EXPECT_EQ(vc::test::probe_field(out + "/-first_DR_compatible.mov", "v:0", "codec_name"),
              "dnxhd");

    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 4u) << finished.out;
    struct Expected {
        std::string input;
        std::optional<std::string> output;
        std::string reason;  // a part of it
    };
    const std::vector<Expected> expected = {
        {dir_ / "-first.mp4", out + "/-first_DR_compatible.mov", ""},
        {dir_ / "second.mp4", out + "/second_DR_compatible.mov", ""},
        {dir_ / "notes.mp4", std::nullopt, "Invalid data found when processing input"},
        {dir_ / "missing.mp4", std::nullopt, "No such file or directory"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].input);
        const json& line = lines[i];
        EXPECT_EQ(line["input"], expected[i].input);
        EXPECT_EQ(line["ok"], expected[i].output.has_value());
        if (expected[i].output) {
            EXPECT_EQ(line["output"], *expected[i].output);
            EXPECT_TRUE(line["reason"].is_null());
            EXPECT_TRUE(line["failure_kind"].is_null());
        } else {
            EXPECT_TRUE(line["output"].is_null());
            EXPECT_NE(line["reason"].get<std::string>().find(expected[i].reason), std::string::npos)
                << line["reason"];
            EXPECT_EQ(line["failure_kind"], "unreadable");
        }
        for (const char* key :
             {"profile", "pix_fmt", "width", "height", "frame_rate", "constant_frame_rate",
              "audio_tracks", "audio_bits", "duration", "size_bytes", "dnxhd_rate", "scan",
              "deinterlaced", "summary", "warnings", "seconds", "recorded"}) {
            EXPECT_TRUE(line.contains(key)) << key;
        }
        EXPECT_TRUE(line["warnings"].is_array());
        EXPECT_GT(line["seconds"].get<double>(), 0);
        EXPECT_EQ(line["purpose"], "edit");
    }
    // The people's side names the failure too, and groups every item's lines under its header
    // although the next item is read while one encodes: the check's summary once, in the last
    // line.
    EXPECT_NE(finished.err.find("notes.mp4: failed: "), std::string::npos) << finished.err;
    std::string header;
    for (const std::string& line : vc::split_lines(finished.err)) {
        if (line.starts_with("[")) {
            header = line;
        }
        for (const char* name : {"-first.mp4", "second.mp4", "notes.mp4"}) {
            if (line.find(name) != std::string::npos) {
                EXPECT_TRUE(header.ends_with(std::string("] ") + name)) << line << "\n"
                                                                        << finished.err;
            }
        }
        EXPECT_FALSE(line.starts_with("Checked:")) << finished.err;
    }
    EXPECT_TRUE(finished.err.find("] -first.mp4\n") < finished.err.find("Analyzing input file: "))
        << finished.err;
    expect_clean(finished);
}

// Several files at once: each is converted, its lines stay together under its header, and its
// --json line is as with one at a time.
TEST_F(CliTest, JobsConvertSeveralFilesAtOnceWithEachOnesLinesTogether) {
    const std::vector<std::string> names = {"a.mp4", "b.mp4", "c.mp4", "d.mp4"};
    for (const auto& name : names) {
        vc::test::make_clip(dir_ / name);
    }
    fs::create_directory(dir_ / "out");
    for (const char* jobs : {"3", "auto"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(dir_ / "out");
        fs::create_directory(dir_ / "out");
        std::vector<std::string> args = {"--json", "--jobs", jobs, "-o", "out"};
        args.insert(args.end(), names.begin(), names.end());

        const auto finished = run(args);

        EXPECT_EQ(finished.status, 0) << finished.err;
        const auto lines = json_lines(finished.out);
        ASSERT_EQ(lines.size(), names.size()) << finished.out;
        std::set<std::string> inputs;
        for (const json& line : lines) {
            EXPECT_EQ(line["ok"], true) << line;
            inputs.insert(fs::path(line["input"].get<std::string>()).filename().string());
        }
        EXPECT_EQ(inputs, std::set<std::string>(names.begin(), names.end()));
        std::string header;
        for (const std::string& line : vc::split_lines(finished.err)) {
            if (line.starts_with("[")) {
                header = line;
                continue;
            }
            for (const auto& name : names) {
                if (line.find(name) != std::string::npos) {
                    EXPECT_TRUE(header.ends_with("] " + name)) << line << "\n" << finished.err;
                }
            }
        }
        expect_clean(finished);
    }
}

// --for knows the words of the kinds of output and nothing else: each word makes its kind's
// output, and an unknown word is answered with all of them.
TEST_F(CliTest, ForTakesTheWordOfEveryKindOfOutput) {
    vc::test::make_clip(dir_ / "clip.mp4");
    for (const vc::KindEntry& entry : vc::output_kinds()) {
        SCOPED_TRACE(entry.word);
        const auto finished = run({"--json", "--for", entry.word, "clip.mp4"});
        EXPECT_EQ(finished.status, 0) << finished.err;
        const auto lines = json_lines(finished.out);
        ASSERT_EQ(lines.size(), 1u) << finished.out;
        EXPECT_EQ(lines[0]["purpose"], entry.word);
        const std::string output = lines[0]["output"].get<std::string>();
        EXPECT_TRUE(entry.kind->is_output_name(fs::path(output).filename().string())) << output;
    }
    const auto unknown = run({"--for", "web", "clip.mp4"});
    EXPECT_EQ(unknown.status, 2);
    const std::string start = "unknown purpose 'web' (";
    const auto at = unknown.err.find(start);
    ASSERT_NE(at, std::string::npos) << unknown.err;
    const std::string words =
        unknown.err.substr(at + start.size(), unknown.err.find(')', at) - at - start.size());
    for (const vc::KindEntry& entry : vc::output_kinds()) {
        EXPECT_NE(words.find(entry.word), std::string::npos) << words;
    }
}

TEST_F(CliTest, ForUploadMakesAnMp4CopyAndSaysSo) {
    vc::test::make_clip(dir_ / "export.mov", {.pix_fmt = "yuv422p",
                                              .extra = {"-c:v", "dnxhd", "-profile:v", "dnxhr_sq",
                                                        "-c:a", "pcm_s16le"}});
    const auto finished = run({"--json", "--for", "upload", "export.mov"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 1u) << finished.out;
    EXPECT_EQ(lines[0]["purpose"], "upload");
    EXPECT_EQ(lines[0]["output"], dir_ / "recoded_export_upload.mp4");
    EXPECT_EQ(lines[0]["profile"], "high");
    EXPECT_TRUE(lines[0]["summary"].get<std::string>().ends_with(", ready to upload"));
    EXPECT_EQ(vc::test::probe_field(dir_ / "recoded_export_upload.mp4", "v:0", "codec_name"),
              "h264");
    expect_clean(finished);
}

// A directory stands for the videos directly in it; the output goes to the working directory.
TEST_F(CliTest, DirectoryInputConvertsItsVideosOnly) {
    const std::string videos = dir_ / "videos";
    fs::create_directories(videos + "/deeper");
    vc::test::make_clip(videos + "/a.mp4");
    vc::test::make_clip(videos + "/b.MKV");
    vc::test::make_clip(videos + "/deeper/c.mp4");
    vc::test::write_file(videos + "/notes.txt", "not a video\n");

    const auto finished = run({"videos"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(vc::test::name_set_in(dir_.str()),
              (std::set<std::string>{"videos", "a_DR_compatible.mov", "b_DR_compatible.mov"}));
    expect_clean(finished);
}

// A GoPro recording in two chapters and a lone later chapter of another, in a folder whose name
// holds what ffmpeg would parse: joined by default, each file by itself with --no-join.
TEST_F(CliTest, ChaptersAreJoinedUnlessNoJoinIsGiven) {
    const std::string gopro = dir_ / "it's |100GOPRO|";
    fs::create_directories(gopro);
    for (const char* name : {"GX010042.MP4", "GX020042.MP4", "GX020043.MP4"}) {
        vc::test::make_clip(gopro + "/" + name, {.seconds = 1, .rate = 10});
    }

    fs::create_directory(dir_ / "joined");
    fs::create_directory(dir_ / "apart");
    const auto joined = run({"--json", "-o", "joined", gopro});
    EXPECT_EQ(joined.status, 0) << joined.err;
    const auto lines = json_lines(joined.out);
    ASSERT_EQ(lines.size(), 2U) << joined.out;
    EXPECT_EQ(lines[0]["parts"], json::array({gopro + "/GX010042.MP4", gopro + "/GX020042.MP4"}));
    EXPECT_NEAR(lines[0]["duration"].get<double>(), 2.0, 0.15);
    EXPECT_FALSE(lines[1].contains("parts")) << "a lone chapter is a file by itself";
    EXPECT_NE(joined.err.find("GX010042.MP4 + 1 chapter"), std::string::npos) << joined.err;
    EXPECT_NE(joined.err.find("GX010043.MP4) is missing"), std::string::npos) << joined.err;
    EXPECT_EQ(vc::test::name_set_in(dir_ / "joined"),
              (std::set<std::string>{"GX010042_DR_compatible.mov", "GX020043_DR_compatible.mov"}));
    expect_clean(joined);

    const auto apart = run({"--json", "--no-join", "-o", "apart", gopro});
    EXPECT_EQ(apart.status, 0) << apart.err;
    const auto single = json_lines(apart.out);
    ASSERT_EQ(single.size(), 3U) << apart.out;
    for (const auto& line : single) {
        EXPECT_FALSE(line.contains("parts"));
    }
    expect_clean(apart);
}

// What ffprobe reads of a file's dates, names and timecode.
json recording_tags(const std::string& path) {
    return json::parse(vc::test::run_tool({"ffprobe", "-v", "error", "-show_entries",
                                           "format_tags:stream_tags=creation_time,timecode,encoder",
                                           "-of", "json", path}));
}

std::string output_of(const std::string& clip) {
    const fs::path path(clip);
    return (path.parent_path() / path.stem()).string() + "_DR_compatible.mov";
}

// A card given as it is: the clips alone are converted, each into its folder of the output's
// tree, keeping its recording date, camera name, location and timecode, and dated when it was
// recorded (or, without a recording date, like its source).
TEST_F(CliTest, ACardIsConvertedIntoItsTreeWithDatesAndNamesKept) {
    const std::string card = dir_ / "card";
    fs::create_directories(card);
    vc::test::make_camera_card(card);
    fs::create_directory(dir_ / "out");

    const auto finished = run({"--json", "-o", "out", "card"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    const auto clips = vc::test::card_clips();
    std::set<std::string> expected_files;
    for (const auto& clip : clips) {
        expected_files.insert(output_of(clip.path));
    }
    EXPECT_EQ(vc::test::files_under(dir_ / "out"), expected_files);

    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), clips.size()) << finished.out;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const auto& clip = clips[i];
        SCOPED_TRACE(clip.path);
        const std::string output = dir_ / ("out/" + output_of(clip.path));
        EXPECT_EQ(lines[i]["input"], dir_ / ("card/" + clip.path));
        EXPECT_EQ(lines[i]["output"], output);
        const json tags = recording_tags(output);
        const json format = tags["format"].value("tags", json::object());
        const json video = tags["streams"][0].value("tags", json::object());
        struct stat status {};
        ASSERT_EQ(::stat(output.c_str(), &status), 0);
        if (clip.recorded.empty()) {
            EXPECT_TRUE(lines[i]["recorded"].is_null());
            EXPECT_EQ(status.st_mtime, vc::test::card_file_time());
        } else {
            EXPECT_EQ(lines[i]["recorded"], clip.recorded);
            const auto recorded = vc::parse_creation_time(clip.recorded);
            EXPECT_EQ(vc::parse_creation_time(format.value("creation_time", "")), recorded);
            EXPECT_EQ(vc::parse_creation_time(video.value("creation_time", "")), recorded);
            EXPECT_EQ(status.st_mtime, recorded->time_since_epoch().count());
        }
        const std::string prefix = clip.quicktime_keys ? "com.apple.quicktime." : "";
        if (!clip.make.empty()) {
            EXPECT_EQ(format.value(prefix + "make", ""), clip.make) << format;
            EXPECT_EQ(format.value(prefix + "model", ""), clip.model) << format;
        }
        if (!clip.location.empty()) {
            EXPECT_EQ(
                format.value(clip.quicktime_keys ? prefix + "location.ISO6709" : "location", ""),
                clip.location)
                << format;
        }
        if (!clip.timecode.empty()) {
            // As ffmpeg spells it for the source ("01:02:03:4" at 10 frames/s).
            const json source = recording_tags(dir_ / ("card/" + clip.path));
            EXPECT_EQ(video.value("timecode", ""),
                      source["streams"][0]["tags"].value("timecode", "-"))
                << tags;
        }
        // ffmpeg names itself as the encoder of the new picture, not the camera's encoder.
        EXPECT_NE(video.value("encoder", "").find("dnxhd"), std::string::npos) << video;
    }
    expect_clean(finished);
}

// A plain folder is one level deep unless --recursive (-r) is given; then its subfolders go into
// the same subfolders of the output directory.
TEST_F(CliTest, RecursiveReadsAPlainTreeIntoTheSameTree) {
    const std::string videos = dir_ / "videos";
    fs::create_directories(videos + "/trip/day 2");
    vc::test::make_clip(videos + "/a.mp4");
    vc::test::make_clip(videos + "/trip/day 2/b.mp4");
    const struct {
        std::vector<std::string> options;
        std::set<std::string> outputs;
    } cases[] = {
        {{}, {"a_DR_compatible.mov"}},
        {{"-r"}, {"a_DR_compatible.mov", "trip/day 2/b_DR_compatible.mov"}},
        {{"--recursive"}, {"a_DR_compatible.mov", "trip/day 2/b_DR_compatible.mov"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const TempDir out;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", out.str(), "videos"});
        const auto finished = run(args);
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_EQ(vc::test::files_under(out.str()), c.outputs);
    }
}

// A folder that holds the outputs of earlier runs, an editing and an upload copy: they are left
// out and counted, and a run with nothing left to do succeeds. Named on its own, an output is
// converted as asked.
TEST_F(CliTest, EarlierOutputsInADirectoryAreLeftOut) {
    const std::string videos = dir_ / "videos";
    fs::create_directory(videos);
    vc::test::make_clip(videos + "/a.mp4");
    ASSERT_EQ(run({"-o", "videos", "videos"}).status, 0);
    const auto uploaded = run({"--for", "upload", "-o", "videos", "videos"});
    ASSERT_EQ(uploaded.status, 0) << uploaded.err;
    EXPECT_NE(uploaded.err.find("Skipped 1 file that is already converted.\n"), std::string::npos)
        << uploaded.err;
    fs::remove(videos + "/a.mp4");
    const std::set<std::string> converted = {"recoded_a_DR_compatible.mov", "recoded_a_upload.mp4"};
    ASSERT_EQ(vc::test::name_set_in(videos), converted);

    const auto again = run({"-o", "videos", "videos"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(vc::test::lines_of(again.err),
              std::vector<std::string>{"Skipped 2 files that are already converted."});
    EXPECT_EQ(vc::test::name_set_in(videos), converted);
    expect_clean(again);

    const auto named = run({"videos/recoded_a_DR_compatible.mov"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(fs::exists(dir_ / "recoded_a_DR_compatible_DR_compatible.mov"));
}

TEST_F(CliTest, WebAddressIsDownloadedAndConverted) {
    const TempDir site;
    vc::test::make_clip(site / "clip.mp4");
    const vc::test::LocalHttpServer server(site.str());
    fs::create_directory(dir_ / "out");

    const auto finished =
        run({"--json", "--quality=high", "-o", dir_ / "out", server.url("clip.mp4")});
    EXPECT_EQ(finished.status, 0) << finished.err;
    // Named after the title yt-dlp reports, which for a file is its name.
    const std::string converted = dir_ / "out/recoded_clip_DR_compatible.mov";
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 1u) << finished.out;
    EXPECT_EQ(lines[0]["input"], server.url("clip.mp4"));
    EXPECT_EQ(lines[0]["output"], converted);
    EXPECT_EQ(vc::test::probe_field(converted, "v:0", "profile"), "DNXHR HQ");
    // The download stays beside its converted file.
    EXPECT_TRUE(fs::exists(dir_ / "out/clip.mp4"));
    expect_clean(finished);
}

// Two copies at a time in one directory, as GNU parallel runs them on each machine: every clip
// is converted once, every result comes back whole, and no copy's files meet another's.
TEST_F(CliTest, CopiesRunSideBySideUnderGnuParallel) {
    std::vector<std::string> command = {"parallel", "--will-cite", "-j2", VC_CLI_PATH,
                                        "--json",   "-o",          "out", ":::"};
    std::set<std::string> expected_outputs;
    for (const std::string name : {"a", "b", "c", "d"}) {
        vc::test::make_clip(dir_ / (name + ".mp4"));
        command.push_back(name + ".mp4");
        expected_outputs.insert(name + "_DR_compatible.mov");
    }
    fs::create_directory(dir_ / "out");

    const auto finished = run_command(command);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(vc::test::name_set_in(dir_ / "out"), expected_outputs);
    std::set<std::string> inputs;
    std::set<std::string> outputs;
    const auto lines = json_lines(finished.out);
    EXPECT_EQ(lines.size(), 4u) << finished.out;
    for (const auto& line : lines) {
        EXPECT_EQ(line["ok"], true) << line;
        inputs.insert(fs::path(line["input"].get<std::string>()).filename().string());
        outputs.insert(fs::path(line["output"].get<std::string>()).filename().string());
    }
    EXPECT_EQ(inputs, (std::set<std::string>{"a.mp4", "b.mp4", "c.mp4", "d.mp4"}));
    EXPECT_EQ(outputs, expected_outputs);
    expect_clean(finished);
}

TEST_F(CliTest, WrongCommandLinesAreUsageErrors) {
    vc::test::make_clip(dir_ / "clip.mp4");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "no INPUT given"},
        {{"clip.mp4", ""}, "an INPUT is empty"},
        {{"--frobnicate", "clip.mp4"}, "unknown option '--frobnicate'"},
        {{"-q", "best", "clip.mp4"}, "unknown quality 'best'"},
        {{"--for", "web", "clip.mp4"}, "unknown purpose 'web' (edit or upload)"},
        {{"--proxy", "third", "clip.mp4"}, "unknown proxy size 'third' (half or quarter)"},
        {{"--for", "upload", "--proxy", "half", "clip.mp4"},
         "--proxy goes with --for edit: proxies are made for the editing copy only"},
        {{"clip.mp4", "-o"}, "option '-o' needs a value"},
        {{"--json=yes", "clip.mp4"}, "option '--json' takes no value"},
        {{"--jobs", "0", "clip.mp4"}, "the number of jobs '0' is not 'auto' or from 1 to 16"},
        {{"-j17", "clip.mp4"}, "the number of jobs '17' is not 'auto' or from 1 to 16"},
        {{"--jobs=many", "clip.mp4"}, "the number of jobs 'many' is not 'auto' or from 1 to 16"},
        {{"-o", "nowhere", "clip.mp4"}, "the output directory 'nowhere' does not exist"},
        {{"-o", "clip.mp4", "clip.mp4"},
         "the output directory 'clip.mp4' does not exist or is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto finished = run(c.args);
        EXPECT_EQ(finished.status, 2);
        EXPECT_EQ(finished.out, "");
        // One sentence and a pointer to --help, not the whole usage.
        const auto lines = vc::test::lines_of(finished.err);
        ASSERT_EQ(lines.size(), 2u) << finished.err;
        EXPECT_TRUE(lines[0].starts_with("video-converter-cli: " + c.message)) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(".")) << lines[0];
        EXPECT_EQ(lines[1], "Try 'video-converter-cli --help' for more information.");
    }
    // Nothing ran.
    EXPECT_EQ(vc::test::name_set_in(dir_.str()), std::set<std::string>{"clip.mp4"});
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("video-converter-cli ") + VC_VERSION + "\n");

    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part :
         {"--output-dir", "--quality", "--for", "--proxy", "--cookies-from-browser", "--json",
          "--watch", "--settle", "--poll", "--jobs", "--version", "130"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    // Within a terminal of 80 columns, with examples to start from.
    for (const std::string& line : vc::split_lines(help.out)) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    EXPECT_NE(help.out.find("Examples:\n  video-converter-cli -o "), std::string::npos) << help.out;
}

}  // namespace
