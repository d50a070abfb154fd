// What joining a split recording costs against converting its parts one by one: three GoPro-style
// chapters (cut at key frames from one clip) go through convert_video as one recording and as three
// files, in alternating order; it prints a table row for bench/run.
//
//   join_bench [RUNS] [SECONDS]    RUNS pairs (1 when absent) over a recording of SECONDS seconds
//                                  of 720p25 (30 when absent)
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/convert/converter.h"
#include "pipeline/edit/edit_kind.h"

namespace {

namespace fs = std::filesystem;

// Converts `input` (with `parts` when they are a recording) into `out` with its lines kept quiet.
void convert_quietly(const std::string& input, const std::vector<std::string>& parts,
                     const std::string& out) {
    std::ostringstream quiet;
    auto* const previous = std::cout.rdbuf(quiet.rdbuf());
    vc::ConvertOptions options;
    options.kind = &vc::edit_kind();
    options.parts = parts;
    const bool converted = vc::convert_video(input, out, options).ok();
    std::cout.rdbuf(previous);
    if (!converted) {
        throw std::runtime_error("convert_video failed for " + input);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    try {
        const ScratchDir dir;
        const std::string whole = dir / "whole.mp4";
        if (!make_bench_clip(whole, "1280x720", seconds)) {
            return 1;
        }
        run_or_throw({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", whole, "-c", "copy", "-f",
                      "segment", "-segment_time", std::to_string(seconds / 3.0),
                      "-reset_timestamps", "1", dir / "cut%d.mp4"});
        std::vector<std::string> chapters;
        for (int i = 0; fs::exists(dir / ("cut" + std::to_string(i) + ".mp4")); ++i) {
            const std::string chapter = dir / ("GX0" + std::to_string(i + 1) + "0042.MP4");
            fs::rename(dir / ("cut" + std::to_string(i) + ".mp4"), chapter);
            chapters.push_back(chapter);
        }
        const std::string out = dir / "out";
        fs::create_directory(out);

        std::vector<double> joined, apart;
        for (int run = 0; run < runs; ++run) {
            for (const bool joined_first : {run % 2 == 0, run % 2 != 0}) {
                if (joined_first) {
                    joined.push_back(
                        seconds_of([&] { convert_quietly(chapters.front(), chapters, out); }));
                } else {
                    apart.push_back(seconds_of([&] {
                        for (const auto& chapter : chapters) {
                            convert_quietly(chapter, {}, out);
                        }
                    }));
                }
                fs::remove_all(out);
                fs::create_directory(out);
            }
        }
        std::vector<double> ratios;
        for (std::size_t i = 0; i < joined.size(); ++i) {
            ratios.push_back(joined[i] / apart[i]);
        }
        const double ratio = median(ratios);
        std::cout << "| Joined recording: `convert_video` of " << chapters.size()
                  << " chapters as one recording ÷ the same chapters one by one, wall time, "
                  << seconds << " s 720p25 H.264/AAC, median of " << runs << " interleaved pair"
                  << (runs == 1 ? "" : "s") << " (`join_bench " << runs << " " << seconds << "`) | "
                  << fixed(ratio, 3) << " (" << fixed(median(joined), 2) << " s vs "
                  << fixed(median(apart), 2) << " s) | ≤ 1.02 | "
                  << (ratio <= 1.02 ? "met" : "**missed**") << " |\n";
    } catch (const std::exception& e) {
        std::cerr << "join_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
