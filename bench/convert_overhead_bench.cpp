// What convert_video costs on top of the ffmpeg run it wraps: the source probe, the size estimate,
// the name search, the runner's wait loop, the output check, the finished file's sync and the move
// to the final name. Both sides encode the same clip with the same arguments, in alternating order,
// and it prints table rows for bench/run.
//
//   convert_overhead_bench [RUNS] [SECONDS]    RUNS pairs (5 when absent) over a clip of about
//                                              SECONDS seconds (60 when absent)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/process.h"

namespace {

namespace fs = std::filesystem;

struct Figures {
    std::vector<double> wrapped, direct, probes, checks, bare, syncs;
};

// The system's sync, timed: how long the finished file's data takes to reach the disk before its
// rename, once the encode has had it written out as it grew.
class TimedSync final : public vc::FileSync {
  public:
    int sync_data(int fd, const std::string& path) override {
        int error = 0;
        last = seconds_of([&] { error = vc::FileSync::sync_data(fd, path); });
        return error;
    }
    double last = 0;
};

Figures measure(int runs, const std::string& clip, const std::string& out_dir) {
    const std::string output = out_dir + "/clip_DR_compatible.mov";
    const auto command = direct_command(clip, output);
    TimedSync sync;
    const auto convert = [&] {
        // Its two progress lines would only interleave with the table.
        std::ostringstream quiet;
        auto* const previous = std::cout.rdbuf(quiet.rdbuf());
        vc::ConvertOptions options;
        options.kind = &vc::edit_kind();
        options.file_sync = &sync;
        const bool converted = vc::convert_video(clip, out_dir, options);
        std::cout.rdbuf(previous);
        if (!converted) {
            throw std::runtime_error("convert_video failed");
        }
    };
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        // Alternating the order spreads any drift of the machine over both sides.
        for (const bool wrapped_first : {run % 2 == 0, run % 2 != 0}) {
            if (wrapped_first) {
                figures.wrapped.push_back(seconds_of(convert));
                figures.syncs.push_back(sync.last);
            } else {
                figures.direct.push_back(seconds_of([&] { run_directly(command); }));
            }
            if (!wrapped_first) {
                // The check on its own, on the file just made.
                std::vector<std::string> warnings;
                figures.checks.push_back(seconds_of([&] {
                    vc::ExpectedOutput expected{"dnxhr_sq", "yuv422p", {"pcm_s16le"}, 0};
                    expected.kind = &vc::edit_kind();
                    vc::check_output(output, expected, warnings);
                }));
            }
            fs::remove(output);
        }
        figures.probes.push_back(seconds_of([&] { vc::probe_source(clip, false); }));
        figures.bare.push_back(seconds_of([&] {
            run_or_throw({vc::config::FFPROBE_PATH, "-version"});
        }));
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The phone clip repeats two seconds.
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 60;
    try {
        const ScratchDir dir;
        // The log and progress files of both sides land here.
        fs::current_path(dir.path());
        const std::string clip = (dir.path() / "clip.mp4").string();
        make_phone_clip(clip, seconds / 2);
        fs::create_directory(dir.path() / "out");
        const std::string load_before = load_average();
        const auto f = measure(runs, clip, (dir.path() / "out").string());

        std::vector<double> ratios;
        std::vector<double> extra;
        for (std::size_t i = 0; i < f.wrapped.size(); ++i) {
            ratios.push_back(f.wrapped[i] / f.direct[i]);
            extra.push_back(f.wrapped[i] - f.direct[i]);
        }
        const double ratio = median(ratios);
        const double probes = median(f.probes);
        const double checks = median(f.checks);
        const double bare = median(f.bare);
        const double fixed_cost = probes + checks;
        const double sync = median(f.syncs);
        std::cout << "| Whole job (probe, estimate, encode, check, rename): `convert_video` ÷ the "
                     "same `ffmpeg` command run directly, wall time, "
                  << seconds / 2 * 2
                  << " s 1080p H.264/AAC to DNxHR "
                     "SQ, median of "
                  << runs << " interleaved pairs (" << std::thread::hardware_concurrency()
                  << " cores, load " << load_before << " before, " << load_average() << " after) | "
                  << fixed(ratio, 3) << " (" << fixed(median(f.wrapped), 2) << " s vs "
                  << fixed(median(f.direct), 2) << " s) | ≤ 1.03 | "
                  << (ratio <= 1.03 ? "met" : "**missed**") << " |\n"
                  << "| … inside the job, the finished file's data forced to disk before its name, "
                     "once the encode had it written out as it grew (median) | "
                  << fixed(sync * 1000, 1) << " ms | | measured |\n"
                  << "| … fixed cost per job: the source probe, its first pictures read beside it ("
                  << fixed(probes * 1000, 0) << " ms) and the output check ("
                  << fixed(checks * 1000, 0) << " ms), in bare `ffprobe -version` starts ("
                  << fixed(bare * 1000, 0) << " ms) | " << fixed(fixed_cost / bare, 2)
                  << " | ≤ about 2 | " << (fixed_cost / bare <= 2.2 ? "met" : "**missed**")
                  << " |\n"
                  << "| … the whole job's time over the direct run ("
                  << fixed(median(extra) * 1000, 0)
                  << " ms) in bare starts: the fixed cost above and the wrapper's own | "
                  << fixed(median(extra) / bare, 2) << " | ≤ the fixed cost + 0.5 | "
                  << (median(extra) <= fixed_cost + 0.5 * bare ? "met" : "**missed**") << " |\n";
    } catch (const std::exception& e) {
        std::cerr << "convert_overhead_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
