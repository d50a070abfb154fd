// What an upload copy costs on top of the ffmpeg run it wraps, and how fast the chosen x264 preset
// encodes 1080p here. A master like Resolve's export (DNxHR HQ with 24-bit PCM) goes through
// convert_video for upload and through the same ffmpeg command run directly, in alternating order;
// it prints table rows for bench/run.
//
//   upload_bench [RUNS] [SECONDS]    RUNS pairs (1 when absent) over a master of about SECONDS
//                                    seconds (60 when absent)
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/base/config.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/plan.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/progress.h"
#include "pipeline/upload/upload_kind.h"
#include "pipeline/upload/upload_plan.h"

namespace {

namespace fs = std::filesystem;

// A 1080p25 DNxHR HQ master with 24-bit stereo PCM, 2 × `repeats` seconds: two seconds encoded,
// then repeated without re-encoding (every DNxHR frame stands alone).
void make_master(const std::string& path, int repeats) {
    // Written beside the master and removed once the loop copy is done; only the master itself
    // stays for the runs.
    const std::string part = path + ".part.mov";
    run_or_throw({"ffmpeg",
                  "-nostdin",
                  "-v",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc2=size=1920x1080:rate=25:duration=2",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=frequency=440:sample_rate=48000:duration=2",
                  "-c:v",
                  "dnxhd",
                  "-profile:v",
                  "dnxhr_hq",
                  "-pix_fmt",
                  "yuv422p",
                  "-c:a",
                  "pcm_s24le",
                  "-shortest",
                  part});
    // -stream_loop counts the extra passes after the first, hence the minus one: 30 repeats loop
    // 29 times and give 60 s, and 1 repeat loops 0 times. It is an input option, so it must stand
    // before -i.
    run_or_throw({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop",
                  std::to_string(repeats - 1), "-i", part, "-c", "copy", path});
    fs::remove(part);
}

// The command convert_video runs for the master, from the same plan.
std::vector<std::string> direct_upload_command(const std::string& input,
                                               const std::string& output) {
    // main sets nothing but the kind in its ConvertOptions, so quality and audio codec are the
    // defaults here as well. The comparison holds only while both sides use the same settings.
    const vc::ConversionPlan plan =
        vc::plan_conversion(vc::probe_source(input, false), vc::config::DEFAULT_QUALITY_LEVEL,
                            vc::config::DEFAULT_AUDIO_CODEC, vc::upload_kind());
    std::vector<std::string> command = {vc::config::FFMPEG_PATH};
    command.insert(command.end(), vc::config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   vc::config::FFMPEG_GLOBAL_OPTIONS.end());
    // ffmpeg applies options by position: those for the input go before -i, and the maps, codecs
    // and container options that follow belong to the output named last.
    command.insert(command.end(),
                   {"-nostdin", "-y", "-progress", vc::PROGRESS_FILE_PATH, "-i", input});
    command.insert(command.end(), plan.maps.begin(), plan.maps.end());
    command.insert(command.end(), {"-c:v", plan.video_codec, "-profile:v", plan.profile, "-pix_fmt",
                                   plan.pix_fmt});
    command.insert(command.end(), plan.video_arguments.begin(), plan.video_arguments.end());
    // Written out here, not read from the plan, so a change of the upload's audio codec has to be
    // repeated in this line.
    command.insert(command.end(), {"-c:a", "aac"});
    command.insert(command.end(), plan.audio_arguments.begin(), plan.audio_arguments.end());
    command.insert(command.end(), plan.container_arguments.begin(), plan.container_arguments.end());
    command.push_back(output);
    return command;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    // At least 2, so that the halved value gives make_master one repeat or more and its loop count
    // never falls below 0.
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 60;
    try {
        const ScratchDir dir;
        fs::current_path(dir.path());
        const std::string master = dir / "master.mov";
        // Integer halving rounds an odd length down: 61 asks for 30 repeats, which is a master of
        // 60 s.
        make_master(master, seconds / 2);
        fs::create_directory(dir.path() / "out");
        const std::string out = dir / "out";
        const std::string direct_output = dir / "direct.mp4";
        // Built once before the loop, so probing the master and planning stay out of the direct
        // timings.
        const auto command = direct_upload_command(master, direct_output);
        vc::ConvertOptions options;
        options.kind = &vc::upload_kind();

        std::vector<double> wrapped, direct;
        for (int run = 0; run < runs; ++run) {
            // Each run does both sides once, and wrapped_first picks the side of this pass: true,
            // false in even runs and false, true in odd ones. With the default single run the
            // wrapped side goes first.
            for (const bool wrapped_first : {run % 2 == 0, run % 2 != 0}) {
                if (wrapped_first) {
                    // convert_video's messages on std::cout would otherwise land among the table
                    // rows that bench/run reads.
                    std::ostringstream quiet;
                    auto* const previous = std::cout.rdbuf(quiet.rdbuf());
                    const auto converted_in = seconds_of([&] {
                        // A failed conversion ends the whole bench, since its time would distort
                        // the ratio.
                        if (!vc::convert_video(master, out, options)) {
                            throw std::runtime_error("convert_video failed");
                        }
                    });
                    std::cout.rdbuf(previous);
                    wrapped.push_back(converted_in);
                    // Done after the time is taken. The next conversion then finds an empty
                    // directory and writes under the same name again.
                    fs::remove_all(out);
                    fs::create_directory(out);
                } else {
                    direct.push_back(seconds_of([&] { run_directly(command); }));
                    // Removed so that each direct run creates its output afresh, as the wrapped
                    // side does.
                    fs::remove(direct_output);
                }
            }
        }
        std::vector<double> ratios;
        // Every run adds one entry to each vector, so index i holds the two times of the same run
        // whichever side went first.
        for (std::size_t i = 0; i < wrapped.size(); ++i) {
            ratios.push_back(wrapped[i] / direct[i]);
        }
        const double ratio = median(ratios);
        // The integer halving and doubling come first and repeat make_master's rounding: 61
        // becomes 60 s, and at 25 frames a second that is 1500 frames.
        const double frames = seconds / 2 * 2 * 25.0;
        // 1500 frames in a median of 50 s give 30. The time is that of the whole command, so
        // decoding the master and encoding the audio are in it, not x264 alone.
        const double fps = frames / median(direct);
        // Both verdicts compare unrounded values, so a speed of 24.96 prints as 25.0 and still
        // counts as missed.
        std::cout << "| Upload copy: `convert_video` for upload ÷ the same `ffmpeg` command run "
                     "directly, wall time, "
                  << seconds / 2 * 2 << " s 1080p25 DNxHR HQ/PCM to H.264 High/AAC, median of "
                  << runs << " interleaved pair" << (runs == 1 ? "" : "s") << " | "
                  << fixed(ratio, 3) << " (" << fixed(median(wrapped), 2) << " s vs "
                  << fixed(median(direct), 2) << " s) | ≤ 1.03 | "
                  << (ratio <= 1.03 ? "met" : "**missed**") << " |\n"
                  << "| … x264 preset `" << vc::UPLOAD_X264_PRESET
                  << "` on this machine, 1080p25, frames per second of the direct run | "
                  << fixed(fps, 1) << " | ≥ 25 (real time) | " << (fps >= 25 ? "met" : "**missed**")
                  << " |\n";
    } catch (const std::exception& e) {
        // The rows are printed after the last run, so a failure during the runs gives this message
        // and status 1 without any row.
        std::cerr << "upload_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
