// How close the size estimate that guards against a full disk comes to the real file, for every
// cell of the profile table (quality × height): each cell converts a few seconds of a clip with
// convert_video and compares. Prints one table row for bench/run.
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

#include "pipeline/config.h"
#include "pipeline/converter.h"
#include "pipeline/output_check.h"
#include "pipeline/process.h"

namespace {

namespace fs = std::filesystem;

void run_or_throw(const std::vector<std::string>& command) {
    const auto result = vc::run_captured(command);
    if (result.outcome != vc::Outcome::succeeded) {
        throw std::runtime_error(vc::join_command(command) + " failed:\n" + result.err);
    }
}

constexpr double SECONDS = 4;
constexpr int RATE = 25;

}  // namespace

int main() {
    try {
        std::string pattern = (fs::temp_directory_path() / "vc-estimate-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        const fs::path dir = pattern;
        fs::current_path(dir);
        double worst = 0;
        std::string worst_cell;
        for (const auto& [size, key] : {std::pair{std::string("1920x1080"), "1080p"},
                                        std::pair{std::string("2560x1440"), "1440p"}}) {
            const std::string clip = (dir / (key + std::string(".mp4"))).string();
            run_or_throw({"ffmpeg",
                          "-nostdin",
                          "-v",
                          "error",
                          "-y",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=" + size + ":rate=" + std::to_string(RATE) +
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
                          "2",
                          clip});
            const int width = std::stoi(size.substr(0, size.find('x')));
            const int height = std::stoi(size.substr(size.find('x') + 1));
            for (const auto& quality : vc::config::QUALITY_LEVELS) {
                const std::string profile = vc::config::DNXHD_PROFILES.at(quality).at(key);
                std::ostringstream quiet;
                auto* const previous = std::cout.rdbuf(quiet.rdbuf());
                const auto converted = vc::convert_video(clip, dir.string(), quality);
                std::cout.rdbuf(previous);
                if (!converted) {
                    throw std::runtime_error(converted.reason());
                }
                const double real = static_cast<double>(fs::file_size(converted->path));
                const double estimate = static_cast<double>(vc::estimate_output_bytes(
                    profile, width, height, RATE, SECONDS, {{48000, 2, 16}}));
                const double error = std::abs(estimate - real) / real;
                if (error >= worst) {
                    worst = error;
                    worst_cell = quality + " " + key;
                }
                fs::remove(converted->path);
            }
        }
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(dir);
        std::ostringstream percent;
        percent.setf(std::ios::fixed);
        percent.precision(2);
        percent << worst * 100;
        std::cout << "| Size estimate against the real file, worst of the 8 profile cells "
                     "(quality × height, 4 s of 25 fps with stereo sound) | "
                  << percent.str() << " % (" << worst_cell << ") | within 10 % | "
                  << (worst <= 0.10 ? "met" : "**missed**") << " |\n";
    } catch (const std::exception& e) {
        std::cerr << "estimate_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
