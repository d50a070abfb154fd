// How close the size estimate that guards against a full disk comes to the real file, for every
// cell of the profile table (quality × picture: 1080p and 1440p in DNxHR, 1080i at 25 and 29.97
// fps in DNxHD): each cell converts a few seconds of a clip with convert_video and compares the
// plan's estimate with it. Prints one table row for bench/run.
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "pipeline/convert/output_check.h"
#include "pipeline/convert/plan.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/kinds.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/process.h"

namespace {

namespace fs = std::filesystem;

// As a double it becomes "4.000000" in the filter strings, which ffmpeg takes as a duration. The
// table row spells out "4 s" itself, so the two have to change together.
constexpr double SECONDS = 4;

// A picture of the table: its size, rate and, for interlaced ones, the field order.
struct Picture {
    std::string size;
    // Passed to testsrc2 as text, so 30000/1001 stays an exact fraction and is not rounded to
    // 29.97.
    std::string rate;
    std::string fields;  // "tff", "bff", or "" for progressive
    std::string name;
};

}  // namespace

int main() {
    try {
        const ScratchDir scratch;
        const fs::path& dir = scratch.path();
        // Files that the tools write under relative names land in the scratch directory and go
        // away with it.
        fs::current_path(dir);
        double worst = 0;
        std::string worst_cell;
        const Picture pictures[] = {
            {"1920x1080", "25", "", "1080p"},
            {"2560x1440", "25", "", "1440p"},
            {"1920x1080", "25", "tff", "1080i25"},
            {"1920x1080", "30000/1001", "bff", "1080i29.97"},
        };
        // Counted as the cells run, so the row follows QUALITY_LEVELS: three levels over the four
        // pictures would give 12.
        int cells = 0;
        for (const auto& picture : pictures) {
            const std::string clip = (dir / (picture.name + ".mp4")).string();
            // The sine source is mono; "-ac 2" makes it the stereo sound that the table row names.
            std::vector<std::string> make = {
                "ffmpeg",
                "-nostdin",
                "-v",
                "error",
                "-y",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=" + picture.size + ":rate=" + picture.rate +
                    ":duration=" + std::to_string(SECONDS),
                "-f",
                "lavfi",
                "-i",
                "sine=sample_rate=48000:duration=" + std::to_string(SECONDS),
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-ac",
                "2"};
            // setfield only marks the frames' field order, and the x264 parameter makes the
            // encoder code them as interlaced. For "tff" the two become "setfield=tff" and
            // "tff=1".
            if (!picture.fields.empty()) {
                make.insert(make.end(), {"-vf", "setfield=" + picture.fields, "-x264-params",
                                         picture.fields + "=1"});
            }
            // The output path goes last because ffmpeg applies options to the file that follows
            // them.
            make.push_back(clip);
            run_or_throw(make);
            const vc::SourceInfo source = vc::probe_source(clip, false);
            for (const auto& quality : vc::config::QUALITY_LEVELS) {
                const vc::ConversionPlan plan = vc::plan_conversion(source, quality);
                // The estimate is optional, and the comparison below dereferences it.
                if (!plan.estimated_bytes) {
                    throw std::runtime_error("no estimate for " + clip);
                }
                // Standard output carries the table row, so whatever the conversion prints goes
                // into a string instead.
                std::ostringstream quiet;
                auto* const previous = std::cout.rdbuf(quiet.rdbuf());
                const auto converted = vc::convert_video(clip, dir.string(), quality);
                std::cout.rdbuf(previous);
                if (!converted) {
                    throw std::runtime_error(converted.reason());
                }
                const double real = static_cast<double>(fs::file_size(converted->path));
                const double estimate = static_cast<double>(*plan.estimated_bytes);
                // Relative to the real file and without sign: 110 MB or 90 MB estimated for a real
                // 100 MB both give 0.10.
                const double error = std::abs(estimate - real) / real;
                // With >= the first cell sets the name even when its error is 0; on a tie the
                // later cell is named.
                if (error >= worst) {
                    worst = error;
                    worst_cell = quality + " " + picture.name;
                }
                ++cells;
                // Keeps at most one converted file on disk between cells.
                fs::remove(converted->path);
            }
        }
        // Steps out of the scratch directory before its destructor removes it at the end of the
        // try block.
        fs::current_path(fs::temp_directory_path());
        std::ostringstream percent;
        percent.setf(std::ios::fixed);
        percent.precision(2);
        percent << worst * 100;
        // The verdict uses the unrounded error, so 0.10004 prints as 10.00 % and still counts as
        // missed.
        std::cout << "| Size estimate against the real file, worst of the " << cells
                  << " profile cells (quality × 1080p, 1440p, 1080i25 and 1080i29.97; 4 s with "
                     "stereo sound) | "
                  << percent.str() << " % (" << worst_cell << ") | within 10 % | "
                  << (worst <= 0.10 ? "met" : "**missed**") << " |\n";
    } catch (const std::exception& e) {
        std::cerr << "estimate_bench: " << e.what() << '\n';
        return 1;
    }
    // A missed target also ends here with 0; the exit status tells only whether the measurement
    // ran through.
    return 0;
}
