// video-converter-cli as a user runs it: the built program as a process of its own, real ffprobe
// and ffmpeg on generated clips, real yt-dlp against a server on 127.0.0.1.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_card.h"
#include "cli_fixture.h"
#include "http_server.h"
#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/kinds.h"
#include "pipeline/media/probe.h"
#include "pipeline/output_kind.h"
#include "program.h"
#include "support.h"

namespace {

using namespace cli_test;

// Half a minute of 720p, which keeps the encoder busy far longer than a test waits for it; made
// once, by repeating one second.
const std::string& long_clip() {
    static const TempDir dir;
    static const std::string path = [] {
        const std::string second = dir / "second.mp4";
        vc::test::make_clip(second, {.width = 1280,
                                     .height = 720,
                                     .seconds = 1,
                                     .rate = 25,
                                     .extra = {"-preset", "ultrafast"}});
        const std::string clip = dir / "long.mp4";
        vc::test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "29", "-i", second,
                            "-c", "copy", clip});
        return clip;
    }();
    return path;
}

// The hidden files that ffmpeg writes before a file gets its real name.
std::set<std::string> partial_files_in(const std::string& dir) {
    static const std::regex partial(R"(\..+\.partial-[A-Za-z0-9]{6}\.mov)");
    std::set<std::string> names;
    for (const auto& name : vc::test::name_set_in(dir)) {
        if (std::regex_match(name, partial)) {
            names.insert(name);
        }
    }
    return names;
}

// The ffmpeg that `parent` runs, or 0.
pid_t encoder_of(pid_t parent) {
    for (const auto& [pid, name] : vc::test::child_processes(parent)) {
        if (name == "ffmpeg") {
            return pid;
        }
    }
    return 0;
}

// Waits until the program's ffmpeg is writing into `out`; returns its process id, or 0 when that
// does not happen within a minute.
pid_t encoding_into(pid_t cli, const std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t encoder = encoder_of(cli); encoder && !partial_files_in(out).empty()) {
            return encoder;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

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

// On a terminal the running item's progress is one line that rewrites itself and is replaced by
// the item's last line; the pipeline's own lines do not land on it.
TEST_F(CliTest, OnATerminalProgressRewritesOneLine) {
    vc::test::ClipOptions clip;
    clip.width = 1280;
    clip.height = 720;
    clip.seconds = 6;
    clip.rate = 25;
    clip.extra = {"-preset", "ultrafast"};
    vc::test::make_clip(dir_ / "clip.mp4", clip);

    int terminal = -1;
    int side = -1;
    ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    const vc::UniqueFd terminal_fd(terminal);
    vc::UniqueFd side_fd(side);
    std::string shown;
    std::optional<Finished> finished;
    {
        CliProcess cli(cli_command({"clip.mp4"}), dir_.str(), tmp_.str(), side_fd.get());
        side_fd.reset();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{terminal_fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(terminal_fd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    shown.append(buffer, static_cast<std::size_t>(n));
                }
            }
            finished = cli.wait_for(0ms);
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 0) << shown;
    // The progress line rewrites itself; the check's summary line clears it before it is printed.
    const std::regex one_line(R"(Converting [^\n]*\n(\r\x1b\[Kclip\.mp4: \d+ %[^\n]*)+)"
                              R"(\r\x1b\[Kclip\.mp4: done: [^\n]*\n)");
    EXPECT_TRUE(std::regex_search(shown, one_line)) << testing::PrintToString(shown);
    const std::regex details(R"(\x1b\[Kclip\.mp4: \d+ % at [\d.]+x, \d+:\d\d left)");
    EXPECT_TRUE(std::regex_search(shown, details)) << testing::PrintToString(shown);
}

// Ctrl+C, SIGTERM and SIGHUP (the terminal closed) during an encode end ffmpeg, remove its partial
// file and the private folder, stop the next item (read while the first one encoded), skip the
// rest and end with 130 soon after. On the way, progress came as plain lines.
TEST_F(CliTest, SignalStopsTheRunWithoutLeavingAnything) {
    vc::test::ClipOptions long_clip;
    long_clip.width = 1280;
    long_clip.height = 720;
    long_clip.seconds = 30;
    long_clip.rate = 25;
    long_clip.extra = {"-preset", "ultrafast"};
    vc::test::make_clip(dir_ / "long.mp4", long_clip);
    vc::test::make_clip(dir_ / "next.mp4");
    fs::copy_file(dir_ / "next.mp4", dir_ / "last.mp4");
    const std::string out = dir_ / "out";
    fs::create_directory(out);

    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        CliProcess cli(cli_command({"-o", out, "long.mp4", "next.mp4", "last.mp4"}), dir_.str(),
                       tmp_.str());
        // Once a progress line has come, the encode is well under way.
        const std::regex progress_line(R"(\nlong\.mp4: \d+ % )");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::regex_search(cli.err_so_far(), progress_line) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const auto encoders = vc::test::children_of(cli.pid());
        ASSERT_FALSE(encoders.empty()) << cli.err_so_far();
        // ffmpeg is writing its hidden partial file.
        ASSERT_FALSE(vc::test::name_set_in(out).empty());

        ::kill(cli.pid(), sig);
        // Only a guard against a run that never ends: the tools get two seconds to stop.
        const auto finished = cli.wait_for(60s);
        ASSERT_TRUE(finished) << "still running a minute after the signal";
        EXPECT_EQ(finished->status, 130) << finished->err;
        EXPECT_EQ(finished->out, "");
        EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{}) << finished->err;
        for (const pid_t encoder : encoders) {
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(encoder))) << encoder;
        }
        EXPECT_NE(finished->err.find("\nnext.mp4: stopped.\n"), std::string::npos) << finished->err;
        EXPECT_NE(finished->err.find("Skipped 1 of 3 items."), std::string::npos) << finished->err;
        EXPECT_NE(finished->err.find(std::string("\nStopping (") + sigabbrev_np(sig) + ")...\n"),
                  std::string::npos)
            << finished->err;
        expect_clean(*finished);
    }
}

// A run killed with SIGKILL leaves its hidden partial file; the next run into that directory
// removes it, says so, and converts as usual.
TEST_F(CliTest, TheNextRunRemovesWhatAKilledRunLeft) {
    vc::test::make_clip(dir_ / "short.mp4");
    const std::string out = dir_ / "out";
    fs::create_directory(out);
    {
        CliProcess killed(cli_command({"-o", out, long_clip()}), dir_.str(), tmp_.str());
        ASSERT_NE(encoding_into(killed.pid(), out), 0) << killed.err_so_far();
        ::kill(killed.pid(), SIGKILL);
        ASSERT_TRUE(killed.wait_for(60s)) << "still running a minute after SIGKILL";
    }
    ASSERT_EQ(partial_files_in(out).size(), 1u);

    const auto finished = run({"--json", "-o", out, "short.mp4"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{"short_DR_compatible.mov"});
    EXPECT_NE(
        finished.err.find("Removed 1 unfinished file left by an earlier run in '" + out + "'."),
        std::string::npos)
        << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 1u) << finished.out;
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(vc::test::probe_field(out + "/short_DR_compatible.mov", "v:0", "codec_name"),
              "dnxhd");
}

// A run killed with SIGKILL while it wrote a card's clip and its proxy leaves partial files in the
// subfolder and its Proxy folder, and its private folder: the next run into that directory, with
// other options, removes them all, and leaves alone a live run's private folder and folders of
// the pattern that are links or carry no owner.
TEST_F(CliTest, TheNextRunRemovesWhatAKilledProxyRunLeftInTheTree) {
    fs::create_directories(dir_ / "card/day1");
    fs::copy_file(long_clip(), dir_ / "card/day1/long.mp4");
    vc::test::make_clip(dir_ / "short.mp4");
    const std::string out = dir_ / "out";
    const std::string day = out + "/day1";
    fs::create_directory(out);
    {
        CliProcess killed(cli_command({"--proxy", "half", "-r", "-o", out, "card"}), dir_.str(),
                          tmp_.str());
        ASSERT_NE(encoding_into(killed.pid(), day), 0) << killed.err_so_far();
        ::kill(killed.pid(), SIGKILL);
        ASSERT_TRUE(killed.wait_for(60s)) << "still running a minute after SIGKILL";
    }
    ASSERT_EQ(partial_files_in(day).size(), 1u);
    ASSERT_EQ(partial_files_in(day + "/Proxy").size(), 1u);
    const auto killed_private = vc::test::name_set_in(tmp_.str());
    ASSERT_EQ(killed_private.size(), 1u);

    // Of the pattern, but not a killed run's: a link to a folder that looks like one, and a folder
    // without an owner (as an earlier version made them).
    const TempDir lookalike;
    vc::test::write_file(lookalike / "owner", "");
    fs::create_directory_symlink(lookalike.path(), tmp_ / "video-converter-cli-Link00");
    fs::create_directory(tmp_ / "video-converter-cli-Old000");

    const std::string other = dir_ / "other";
    fs::create_directory(other);
    CliProcess live(cli_command({"-o", other, long_clip()}), dir_.str(), tmp_.str());
    ASSERT_NE(encoding_into(live.pid(), other), 0) << live.err_so_far();
    auto live_private = vc::test::name_set_in(tmp_.str());
    for (const auto& name : killed_private) {
        live_private.erase(name);
    }

    const auto finished = run({"-o", out, "short.mp4"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(vc::test::name_set_in(day), std::set<std::string>{"Proxy"});
    EXPECT_EQ(vc::test::name_set_in(day + "/Proxy"), std::set<std::string>{});
    for (const auto& folder : {day, day + "/Proxy"}) {
        EXPECT_NE(finished.err.find("Removed 1 unfinished file left by an earlier run in '" +
                                    folder + "'."),
                  std::string::npos)
            << finished.err;
    }
    EXPECT_EQ(vc::test::name_set_in(tmp_.str()), live_private);
    EXPECT_TRUE(fs::exists(lookalike / "owner"));

    ::kill(live.pid(), SIGTERM);
    const auto stopped = live.wait_for(60s);
    ASSERT_TRUE(stopped) << "still running a minute after SIGTERM";
    EXPECT_EQ(stopped->status, 130) << stopped->err;
    EXPECT_EQ(vc::test::name_set_in(tmp_.str()),
              (std::set<std::string>{"video-converter-cli-Link00", "video-converter-cli-Old000"}));
}

// A copy that starts its items while another writes into the same directory leaves the other's
// partial file alone: it is held, not abandoned.
TEST_F(CliTest, TwoCopiesInOneDirectoryLeaveEachOthersPartialFiles) {
    vc::test::make_clip(dir_ / "a.mp4");
    vc::test::make_clip(dir_ / "b.mp4");
    const std::string out = dir_ / "out";
    fs::create_directory(out);
    CliProcess writing(cli_command({"-o", out, long_clip()}), dir_.str(), tmp_.str());
    ASSERT_NE(encoding_into(writing.pid(), out), 0) << writing.err_so_far();
    const auto held = partial_files_in(out);

    const auto beside = run({"-o", out, "a.mp4", "b.mp4"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.err.find("unfinished"), std::string::npos) << beside.err;
    EXPECT_EQ(partial_files_in(out), held);
    ASSERT_EQ(encoder_of(writing.pid()) == 0, false) << "the long encode ended early";

    ::kill(writing.pid(), SIGTERM);
    const auto stopped = writing.wait_for(60s);
    ASSERT_TRUE(stopped) << "still running a minute after SIGTERM";
    EXPECT_EQ(stopped->status, 130) << stopped->err;
    EXPECT_EQ(vc::test::name_set_in(out),
              (std::set<std::string>{"a_DR_compatible.mov", "b_DR_compatible.mov"}));
}

// Faults from outside: each gives its item one reason that says why, and the items after it go
// on. Each row runs the program once with --json.
TEST_F(CliTest, FaultsGiveOneReasonAndTheRunGoesOn) {
    const TempDir site;
    vc::test::make_clip(site / "clip.mp4", {.seconds = 1});
    const vc::test::LocalHttpServer cutting(site.str(), {.cut_at_half = true});
    for (const std::string name : {"doomed.mp4", "next.mp4"}) {
        vc::test::make_clip(dir_ / name);
    }
    const std::string out = dir_ / "out";
    const std::string killed =
        "ffmpeg was killed by signal 9 (SIGKILL) while converting '" + long_clip() + "'.";
    const std::string no_directory =
        "Cannot write into the output directory '" + out + "': No such file or directory.";
    const std::string next_output = out + "/next_DR_compatible.mov";
    struct Case {
        std::string name;
        std::vector<std::string> inputs;
        // Done while the first item encodes; ffmpeg's process id is given.
        std::function<void(pid_t encoder)> meanwhile;
        // Per item: the start of its reason, or "" for a converted one.
        std::vector<std::string> reasons;
        std::set<std::string> left_in_out;
    };
    const std::vector<Case> cases = {
        {"ffmpeg killed from outside, a source deleted while it waits",
         {long_clip(), "doomed.mp4", "next.mp4"},
         [&](pid_t encoder) {
             fs::remove(dir_ / "doomed.mp4");
             ::kill(encoder, SIGKILL);
         },
         {killed, dir_ / "doomed.mp4: No such file or directory", ""},
         {"next_DR_compatible.mov"}},
        {"the output directory removed",
         {long_clip(), "next.mp4"},
         [&](pid_t encoder) {
             fs::remove_all(out);
             ::kill(encoder, SIGKILL);
         },
         {killed, no_directory},
         {}},
        {"the connection cut mid-download",
         {cutting.url("clip.mp4"), "next.mp4"},
         nullptr,
         {"Could not download '" + cutting.url("clip.mp4") + "': Downloaded ", ""},
         // yt-dlp's own unfinished file, which is not the converter's to remove.
         {"next_DR_compatible.mov", "yt_dlp_downloaded_video.mp4.part"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directory(out);
        vc::test::make_clip(dir_ / "doomed.mp4");
        std::vector<std::string> args = {"--json", "-o", out};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        CliProcess cli(cli_command(args), dir_.str(), tmp_.str());
        if (c.meanwhile) {
            const pid_t encoder = encoding_into(cli.pid(), out);
            ASSERT_NE(encoder, 0) << cli.err_so_far();
            c.meanwhile(encoder);
        }
        const auto finished = cli.wait_for(120s);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->status, 1) << finished->err;
        const auto lines = json_lines(finished->out);
        ASSERT_EQ(lines.size(), c.reasons.size()) << finished->out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& line = lines[i];
            if (c.reasons[i].empty()) {
                EXPECT_EQ(line["ok"], true) << line;
                continue;
            }
            EXPECT_EQ(line["ok"], false) << line;
            const std::string reason = line["reason"];
            EXPECT_TRUE(reason.starts_with(c.reasons[i])) << reason;
            EXPECT_FALSE(reason.ends_with(':') || reason.ends_with(": ")) << reason;
        }
        if (fs::exists(out)) {
            EXPECT_EQ(vc::test::name_set_in(out), c.left_in_out) << finished->err;
        }
        expect_clean(*finished);
    }
}

}  // namespace
