// What a queue costs on top of its encodes, now that the engine overlaps its stages: the real
// video-converter-cli over six 10-second 1080p clips against the same six ffmpeg commands back to
// back, and over three addresses on a slowed local web server against the downloads alone plus
// the encodes alone. The two sides of each figure run in alternating order, and it prints one
// table row per figure for bench/run.
//
//   queue_overlap_bench [RUNS]    RUNS pairs of each kind, 3 when absent
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "http_server.h"
#include "pipeline/base/config.h"
#include "pipeline/sources/downloader.h"
#include "pipeline/tools/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int CLIPS = 6;
constexpr int ADDRESSES = 3;

void empty_directory(const std::string& dir) {
    fs::remove_all(dir);
    fs::create_directory(dir);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    try {
        const ScratchDir dir;
        // The direct runs' log and progress files land here.
        fs::current_path(dir / ".");
        fs::create_directory(dir / "clips");
        fs::create_directory(dir / "web");
        make_phone_clip(dir / "clips/clip1.mp4", 5);
        std::vector<std::string> clips = {dir / "clips/clip1.mp4"};
        for (int i = 2; i <= CLIPS; ++i) {
            clips.push_back(dir / ("clips/clip" + std::to_string(i) + ".mp4"));
            fs::copy_file(clips.front(), clips.back());
        }
        for (int i = 1; i <= ADDRESSES; ++i) {
            fs::copy_file(clips.front(), dir / ("web/clip" + std::to_string(i) + ".mp4"));
        }
        const std::string out = dir / "out";
        fs::create_directory(out);
        std::cerr << "load before: " << load_average() << '\n';

        // --- Six local files -------------------------------------------------------------------
        std::vector<std::string> queue_command = {VC_CLI_PATH, "-o", out};
        queue_command.insert(queue_command.end(), clips.begin(), clips.end());
        std::vector<double> queue, direct, bare, ratios, fixed_costs;
        for (int run = 0; run < runs; ++run) {
            for (const bool queue_first : {run % 2 == 0, run % 2 != 0}) {
                if (queue_first) {
                    queue.push_back(seconds_of([&] { run_or_throw(queue_command); }));
                } else {
                    direct.push_back(seconds_of([&] {
                        for (const auto& clip : clips) {
                            run_directly(direct_command(
                                clip, out + "/" + fs::path(clip).stem().string() + ".mov"));
                        }
                    }));
                }
                empty_directory(out);
            }
            bare.push_back(seconds_of([&] {
                run_or_throw({vc::config::FFPROBE_PATH, "-version"});
            }));
            ratios.push_back(queue.back() / direct.back());
            fixed_costs.push_back((queue.back() - direct.back()) / CLIPS / bare.back());
        }
        const double encode_seconds = median(direct) / CLIPS;

        // --- Three addresses -------------------------------------------------------------------
        const auto download = [&](const std::string& address) {
            std::ostringstream quiet;
            auto* const previous = std::cerr.rdbuf(quiet.rdbuf());
            const auto file = vc::download_video(address, out);
            std::cerr.rdbuf(previous);
            if (!file) {
                throw std::runtime_error(file.reason());
            }
            return *file;
        };
        // Slowed so that a download, yt-dlp's own start included, takes about as long as the
        // encode of its file.
        double unthrottled = 0;
        {
            const vc::test::LocalHttpServer fast(dir / "web");
            std::vector<double> times;
            for (int i = 0; i < 3; ++i) {
                times.push_back(seconds_of([&] { download(fast.url("clip1.mp4")); }));
            }
            unthrottled = median(times);
            empty_directory(out);
        }
        const double bytes = static_cast<double>(fs::file_size(clips.front()));
        const double transfer_seconds = std::max(encode_seconds - unthrottled, encode_seconds / 4);
        vc::test::HttpServerOptions slow;
        slow.chunk_bytes = 65536;
        slow.pause_ms = std::max(
            1, static_cast<int>(std::lround(slow.chunk_bytes / (bytes / transfer_seconds) * 1000)));
        const vc::test::LocalHttpServer server(dir / "web", slow);
        std::vector<std::string> addresses;
        for (int i = 1; i <= ADDRESSES; ++i) {
            addresses.push_back(server.url("clip" + std::to_string(i) + ".mp4"));
        }
        std::vector<std::string> address_command = {VC_CLI_PATH, "-o", out};
        address_command.insert(address_command.end(), addresses.begin(), addresses.end());
        std::vector<double> address_queue, downloads, encodes, address_ratios;
        for (int run = 0; run < runs; ++run) {
            for (const bool queue_first : {run % 2 == 0, run % 2 != 0}) {
                if (queue_first) {
                    address_queue.push_back(seconds_of([&] { run_or_throw(address_command); }));
                } else {
                    std::vector<std::string> files;
                    downloads.push_back(seconds_of([&] {
                        for (const auto& address : addresses) {
                            files.push_back(download(address));
                        }
                    }));
                    encodes.push_back(seconds_of([&] {
                        for (const auto& file : files) {
                            run_directly(direct_command(file, file + ".mov"));
                        }
                    }));
                }
                empty_directory(out);
            }
            address_ratios.push_back(address_queue.back() / (downloads.back() + encodes.back()));
        }
        std::cerr << "load after: " << load_average() << '\n';

        const double ratio = median(ratios);
        const double fixed_cost = median(fixed_costs);
        const double address_ratio = median(address_ratios);
        std::cout
            << "| Queue: `video-converter-cli` over six 10 s 1080p H.264/AAC clips ÷ the same "
               "six `ffmpeg` commands back to back, wall time, median of "
            << runs << " interleaved pairs | " << fixed(ratio, 3) << " (" << fixed(median(queue), 2)
            << " s vs " << fixed(median(direct), 2) << " s) | ≤ 1.03 | "
            << (ratio <= 1.03 ? "met" : "**missed**") << " |\n"
            << "| … fixed cost left on the critical path per item, in bare `ffprobe "
               "-version` starts ("
            << fixed(median(bare) * 1000, 0) << " ms) | " << fixed(fixed_cost, 2) << " | ≤ 0.5 | "
            << (fixed_cost <= 0.5 ? "met" : "**missed**") << " |\n"
            << "| Queue of three addresses, each download slowed to about its encode's time "
               "(a local web server): `video-converter-cli` ÷ (the downloads alone + the "
               "encodes alone), median of "
            << runs << " interleaved pairs | " << fixed(address_ratio, 2) << " ("
            << fixed(median(address_queue), 2) << " s vs " << fixed(median(downloads), 2) << " s + "
            << fixed(median(encodes), 2) << " s) | ≤ 0.7 | "
            << (address_ratio <= 0.7 ? "met" : "**missed**") << " |\n";
    } catch (const std::exception& e) {
        std::cerr << "queue_overlap_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
