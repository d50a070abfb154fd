// Sound-only sources through the built video-converter-cli: voice memos, recorders' files and
// music become PCM .wav files the editor reads, found in folders beside videos.
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support.h"

namespace {

using namespace cli_test;

// Two and a half seconds of a tone from ffmpeg's test sources, coded by `options`.
void make_sound(const std::string& path, const std::vector<std::string>& options,
                const std::string& source = "sine=frequency=440:sample_rate=44100:duration=2.5") {
    // The source is the first input and `options` follow it, so they can set the output's coding
    // or add a second input with its own "-f lavfi -i" and "-map". The output path must come last.
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(path);
    vc::test::run_tool(command);
}

// Each source becomes a WAV of its first track: 24-bit where it has more than 16 bits, at its
// rate and channels, as long as it is; a cover picture does not make it a video.
TEST_F(CliTest, SoundOnlySourcesBecomeCheckedPcmWavFiles) {
    // `make` holds the ffmpeg options that code the source; the fields after it are what the
    // converted WAV must show.
    struct Case {
        std::string name;
        std::vector<std::string> make;
        std::string codec;
        int rate;
        int channels;
        int bits;
    };
    // The sine source gives one channel, so only the row with "-ac 2" expects two. Each row sets
    // its rate with "-ar" or keeps 44100.
    const std::string stereo = "sine=sample_rate=44100:duration=2.5";
    const std::vector<Case> cases = {
        {"memo.m4a", {"-ac", "2", "-c:a", "aac"}, "pcm_s16le", 44100, 2, 16},
        {"song.mp3", {"-c:a", "libmp3lame"}, "pcm_s16le", 44100, 1, 16},
        {"voice.ogg", {"-ar", "48000", "-c:a", "libopus"}, "pcm_s16le", 48000, 1, 16},
        {"take.flac",
         {"-ar", "96000", "-sample_fmt", "s32", "-c:a", "flac"},
         "pcm_s24le",
         96000,
         1,
         24},
        {"cover.mp3",
         {"-f", "lavfi", "-i", "color=red:s=64x64:d=1", "-map", "0", "-map", "1", "-frames:v", "1",
          "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic"},
         "pcm_s16le",
         44100,
         1,
         16},
    };
    // The program refuses an output directory that does not exist, so it is made before the run.
    fs::create_directory(dir_ / "out");
    std::vector<std::string> args = {"--json", "-o", "out"};
    // Arguments are added in the order of `cases`, because the result lines are matched to the
    // rows by index below.
    for (const auto& c : cases) {
        make_sound(dir_ / c.name, c.make, stereo);
        args.push_back(c.name);
    }
    const auto finished = run(args);
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), cases.size());
    std::set<std::string> outputs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const json& line = lines[i];
        // A failed item has a null output, which cannot be read as a string, so the test stops
        // here rather than go on to the next lines.
        ASSERT_TRUE(line["ok"].get<bool>()) << line.dump();
        const std::string output = line["output"];
        const std::string stem = fs::path(c.name).stem().string();
        EXPECT_EQ(fs::path(output).filename(), stem + "_DR_compatible.wav");
        outputs.insert(stem + "_DR_compatible.wav");
        EXPECT_EQ(vc::test::probe_format(output), "wav");
        EXPECT_EQ(vc::test::probe_field(output, "a:0", "codec_name"), c.codec);
        EXPECT_EQ(vc::test::probe_field(output, "a:0", "sample_rate"), std::to_string(c.rate));
        EXPECT_EQ(vc::test::probe_field(output, "a:0", "channels"), std::to_string(c.channels));
        // No video stream may be in the WAV, which matters for cover.mp3, whose source carries a
        // picture.
        EXPECT_EQ(vc::test::probe_field(output, "v", "codec_name"), "");
        // The tolerance leaves room for the samples that lossy codecs pad at the ends.
        EXPECT_NEAR(std::stod(vc::test::probe_field(output, "a:0", "duration")), 2.5, 0.05);
        EXPECT_EQ(line["audio_bits"], c.bits);
        EXPECT_EQ(line["audio_tracks"], 1);
        EXPECT_NEAR(line["duration"].get<double>(), 2.5, 0.05);
        for (const char* field : {"width", "height", "frame_rate", "profile", "scan"}) {
            EXPECT_TRUE(line[field].is_null()) << field << ": " << line.dump();
        }
        // Whole division would turn 44100 into 44, so that rate is spelled out; 48000 gives "48"
        // and 96000 gives "96".
        const std::string rate = c.rate == 44100 ? "44.1" : std::to_string(c.rate / 1000);
        // For memo.m4a this is "Checked: PCM 16-bit WAV, 44.1 kHz stereo, 0:03, ": the 2.5 seconds
        // are shown rounded up. What follows the last comma is not compared.
        EXPECT_TRUE(line["summary"].get<std::string>().starts_with(
            "Checked: PCM " + std::to_string(c.bits) + "-bit WAV, " + rate + " kHz " +
            (c.channels == 2 ? "stereo" : "mono") + ", 0:03, "))
            << line["summary"];
    }
    // Comparing the whole directory also catches a leftover partial file or an output nobody asked
    // for.
    EXPECT_EQ(vc::test::name_set_in(dir_ / "out"), outputs);
    expect_clean(finished);
}

// A WAV holds one stream: the first track is kept and the user is told of the others.
TEST_F(CliTest, ASoundFileWithTwoTracksKeepsTheFirstAndSaysSo) {
    // The first track is at 44100 Hz and the second at 48000 Hz, so the rate of the result tells
    // which one was kept. Without the two "-map" options ffmpeg would pick a single sound stream.
    make_sound(dir_ / "two.m4a",
               {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=2.5", "-map",
                "0", "-map", "1", "-c:a", "aac"});
    const auto finished = run({"--json", "two.m4a"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 1u);
    // Tracks are counted from 1 in the message, so the second one is "2".
    EXPECT_EQ(lines[0]["dropped"],
              json::array({"Left out sound track 2 (mp4a): a WAV file holds one sound track."}));
    EXPECT_NE(finished.err.find("Warning: Left out sound track 2"), std::string::npos)
        << finished.err;
    EXPECT_EQ(vc::test::probe_field(lines[0]["output"], "a:0", "sample_rate"), "44100");
}

// A folder's sound files are found beside its videos (a camera's side files still are not), their
// outputs are known for earlier ones the next time, and no proxy is made of sound.
TEST_F(CliTest, AFolderWithAVideoAndASoundFileGivesBoth) {
    // The folder is both input and output here, which is why the converted names below start with
    // "recoded_".
    const std::string folder = dir_ / "shoot";
    fs::create_directory(folder);
    vc::test::make_clip(folder + "/clip.mp4");
    // The upper-case extension and the space in the name are part of the test: the file must still
    // be found and named properly.
    make_sound(folder + "/room tone.WAV", {"-c:a", "pcm_s24le"});
    vc::test::write_file(folder + "/clip.THM", "thumbnail");

    const auto finished = run({"--json", "--proxy", "half", "-o", "shoot", "shoot"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    // One line each for the clip and the sound; the .THM file gets none, not even a failure.
    EXPECT_EQ(json_lines(finished.out).size(), 2u);
    const std::set<std::string> converted = {"recoded_clip_DR_compatible.mov",
                                             "recoded_room tone_DR_compatible.wav"};
    // The sources and the side file must still be there after the run, next to the outputs and the
    // proxy folder.
    std::set<std::string> expected = converted;
    expected.insert({"clip.mp4", "room tone.WAV", "clip.THM", "Proxy"});
    EXPECT_EQ(vc::test::name_set_in(folder), expected);
    EXPECT_EQ(vc::test::name_set_in(folder + "/Proxy"),
              std::set<std::string>{"recoded_clip_DR_compatible.mov"});
    EXPECT_EQ(
        vc::test::probe_field(folder + "/recoded_room tone_DR_compatible.wav", "a:0", "codec_name"),
        "pcm_s24le");

    // With the sources gone, only the two outputs are left to count; the .THM file and the proxy
    // in its subfolder must not raise the number.
    fs::remove(folder + "/clip.mp4");
    fs::remove(folder + "/room tone.WAV");
    const auto again = run({"-o", "shoot", "shoot"});
    EXPECT_EQ(again.status, 0) << again.err;
    // The whole error output is compared, so no item may be started or warned about.
    EXPECT_EQ(vc::test::lines_of(again.err),
              std::vector<std::string>{"Skipped 2 files that are already converted."});
    expect_clean(again);
}

// The command line itself is valid, so this is a failed item with status 1, not a usage error with
// status 2.
TEST_F(CliTest, AnUploadCopyOfASoundFileIsRefusedWithItsReason) {
    make_sound(dir_ / "memo.m4a", {"-c:a", "aac"});
    const auto finished = run({"--json", "--for", "upload", "memo.m4a"});
    EXPECT_EQ(finished.status, 1);
    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), 1u);
    // The input was given as a relative name, but the reason shows its full path.
    EXPECT_EQ(
        lines[0]["reason"],
        "'" + (dir_ / "memo.m4a") + "' holds sound only, and the upload purpose needs a picture.");
    // Without "-o" the output would go to the working directory, so finding only the source there
    // shows that nothing was written.
    EXPECT_EQ(vc::test::names_in(dir_.str()), std::vector<std::string>{"memo.m4a"});
}

}  // namespace
