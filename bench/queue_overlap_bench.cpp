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

// Divides the queue's time into per-clip figures, both in measure_local_queue and in main. The
// printed rows spell the count out as "six", so a change here needs their text changed too.
constexpr int CLIPS = 6;
// Sets how many copies main puts in the web directory and how many addresses are queued; the row
// text says "three" in words.
constexpr int ADDRESSES = 3;

// The six local files: the program over all of them against the six commands back to back.
struct LocalQueue {
    // One entry per run in each. The first three are seconds; ratios and fixed_costs are worked
    // out within a run, and fixed_costs counts bare ffprobe starts, not seconds.
    std::vector<double> queue, direct, bare, ratios, fixed_costs;
};

// `out` must exist and be empty on entry; it is emptied again after each side, so both sides write
// into the same conditions.
LocalQueue measure_local_queue(const std::vector<std::string>& clips, const std::string& out,
                               int runs) {
    LocalQueue measured;
    std::vector<std::string> queue_command = {VC_CLI_PATH, "-o", out};
    queue_command.insert(queue_command.end(), clips.begin(), clips.end());
    for (int run = 0; run < runs; ++run) {
        // Each run goes through both sides once, and queue_first says which side this pass takes.
        // Run 0 yields true, false and run 1 yields false, true, so a drift in the machine's speed
        // does not favour one side throughout.
        for (const bool queue_first : {run % 2 == 0, run % 2 != 0}) {
            if (queue_first) {
                measured.queue.push_back(seconds_of([&] { run_or_throw(queue_command); }));
            } else {
                // A single timing spans all the commands, so one entry here compares directly with
                // one run of the program over all the clips.
                measured.direct.push_back(seconds_of([&] {
                    for (const auto& clip : clips) {
                        run_directly(direct_command(
                            clip, out + "/" + fs::path(clip).stem().string() + ".mov"));
                    }
                }));
            }
            // Outside the timings, so clean-up counts for neither side. Files left behind would
            // make the program look for free names on its next pass.
            empty_directory(out);
        }
        // Taken in every run, so the unit for the fixed cost is measured under about the same load
        // as the pair it divides.
        measured.bare.push_back(seconds_of([&] {
            run_or_throw({vc::config::FFPROBE_PATH, "-version"});
        }));
        // Both sides have added their entry by now, so back() gives the two times of this run
        // whichever went first.
        measured.ratios.push_back(measured.queue.back() / measured.direct.back());
        // The extra time per clip, in ffprobe starts: 30.3 s against 30.0 s leaves 0.3 s, which is
        // 0.05 s for each of six clips, or 1.0 when a bare start takes 0.05 s. It is negative when
        // the queue was faster.
        measured.fixed_costs.push_back((measured.queue.back() - measured.direct.back()) / CLIPS /
                                       measured.bare.back());
    }
    return measured;
}

// The three addresses: the program over them against the downloads alone plus the encodes alone.
struct AddressQueue {
    std::vector<double> queue, downloads, encodes, ratios;
};

// Returns the path of the downloaded file. Messages on std::cerr are caught in a string meanwhile,
// and the real buffer is back before a failed result is thrown, so main's report of it is seen.
std::string download(const std::string& address, const std::string& out) {
    std::ostringstream quiet;
    auto* const previous = std::cerr.rdbuf(quiet.rdbuf());
    const auto file = vc::download_video(address, out);
    std::cerr.rdbuf(previous);
    if (!file) {
        throw std::runtime_error(file.reason());
    }
    return *file;
}

// A server slowed so that a download, yt-dlp's own start included, takes about as long as the
// encode of its file.
vc::test::HttpServerOptions slowed_to(const ScratchDir& dir, const std::string& clip,
                                      const std::string& out, double encode_seconds) {
    double unthrottled = 0;
    {
        // The block ends this unslowed server before the caller starts the slowed one on the same
        // directory.
        const vc::test::LocalHttpServer fast(dir / "web");
        std::vector<double> times;
        for (int i = 0; i < 3; ++i) {
            times.push_back(seconds_of([&] { download(fast.url("clip1.mp4"), out); }));
        }
        unthrottled = median(times);
        empty_directory(out);
    }
    const double bytes = static_cast<double>(fs::file_size(clip));
    // The time the slowed transfer has to fill. With a 5 s encode and 2 s unthrottled it is 3 s;
    // with 4.5 s unthrottled the difference is only 0.5 s, so the floor of a quarter gives 1.25 s.
    // The floor also keeps the divisor below above zero.
    const double transfer_seconds = std::max(encode_seconds - unthrottled, encode_seconds / 4);
    vc::test::HttpServerOptions slow;
    slow.chunk_bytes = 65536;
    // One pause per chunk, leaving out the time the sending itself takes. For 6,553,600 bytes in 4
    // s the rate is 1,638,400 bytes a second, so a chunk of 65,536 bytes gets 40 ms. A result that
    // rounds to 0 becomes 1 ms.
    slow.pause_ms = std::max(
        1, static_cast<int>(std::lround(slow.chunk_bytes / (bytes / transfer_seconds) * 1000)));
    return slow;
}

AddressQueue measure_address_queue(const ScratchDir& dir, const std::string& clip,
                                   const std::string& out, double encode_seconds, int runs) {
    AddressQueue measured;
    // slowed_to finishes its trial downloads and empties `out` before this server starts. The
    // server then lives until the function returns, as the addresses are used in every run.
    const vc::test::LocalHttpServer server(dir / "web", slowed_to(dir, clip, out, encode_seconds));
    std::vector<std::string> addresses;
    for (int i = 1; i <= ADDRESSES; ++i) {
        addresses.push_back(server.url("clip" + std::to_string(i) + ".mp4"));
    }
    std::vector<std::string> address_command = {VC_CLI_PATH, "-o", out};
    address_command.insert(address_command.end(), addresses.begin(), addresses.end());
    for (int run = 0; run < runs; ++run) {
        for (const bool queue_first : {run % 2 == 0, run % 2 != 0}) {
            if (queue_first) {
                measured.queue.push_back(seconds_of([&] { run_or_throw(address_command); }));
            } else {
                // Filled by the download timing and read by the encode timing, so the two have to
                // stay in this order.
                std::vector<std::string> files;
                measured.downloads.push_back(seconds_of([&] {
                    for (const auto& address : addresses) {
                        files.push_back(download(address, out));
                    }
                }));
                measured.encodes.push_back(seconds_of([&] {
                    for (const auto& file : files) {
                        // Appending ".mov" instead of replacing the extension keeps the output's
                        // name different from the input's, whatever container was downloaded.
                        run_directly(direct_command(file, file + ".mov"));
                    }
                }));
            }
            empty_directory(out);
        }
        // With downloads and encodes of equal length d, three items take 6d stage by stage.
        // Downloading the next item during each encode takes 4d, a ratio of 0.67, which is why the
        // limit of 0.7 leaves little room for lost overlap.
        measured.ratios.push_back(measured.queue.back() /
                                  (measured.downloads.back() + measured.encodes.back()));
    }
    return measured;
}

// The ratios are medians of the per-run ratios, so they need not equal the quotient of the median
// seconds printed beside them. Verdicts use the unrounded values: 1.0304 prints as 1.030 and still
// misses 1.03.
void print_rows(const LocalQueue& local, const AddressQueue& addresses, int runs) {
    const double ratio = median(local.ratios);
    const double fixed_cost = median(local.fixed_costs);
    const double address_ratio = median(addresses.ratios);
    std::cout << "| Queue: `video-converter-cli` over six 10 s 1080p H.264/AAC clips ÷ the same "
                 "six `ffmpeg` commands back to back, wall time, median of "
              << runs << " interleaved pairs | " << fixed(ratio, 3) << " ("
              << fixed(median(local.queue), 2) << " s vs " << fixed(median(local.direct), 2)
              << " s) | ≤ 1.03 | " << (ratio <= 1.03 ? "met" : "**missed**") << " |\n"
              << "| … fixed cost left on the critical path per item, in bare `ffprobe "
                 "-version` starts ("
              << fixed(median(local.bare) * 1000, 0) << " ms) | " << fixed(fixed_cost, 2)
              << " | ≤ 0.5 | " << (fixed_cost <= 0.5 ? "met" : "**missed**") << " |\n"
              << "| Queue of three addresses, each download slowed to about its encode's time "
                 "(a local web server): `video-converter-cli` ÷ (the downloads alone + the "
                 "encodes alone), median of "
              << runs << " interleaved pairs | " << fixed(address_ratio, 2) << " ("
              << fixed(median(addresses.queue), 2) << " s vs "
              << fixed(median(addresses.downloads), 2) << " s + "
              << fixed(median(addresses.encodes), 2) << " s) | ≤ 0.7 | "
              << (address_ratio <= 0.7 ? "met" : "**missed**") << " |\n";
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which the lower bound turns into one run, so the
    // medians have at least one entry.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    try {
        const ScratchDir dir;
        // The direct runs' log and progress files land here.
        fs::current_path(dir / ".");
        fs::create_directory(dir / "clips");
        fs::create_directory(dir / "web");
        make_phone_clip(dir / "clips/clip1.mp4", 5);
        std::vector<std::string> clips = {dir / "clips/clip1.mp4"};
        // Copies of one clip make every item the same work, which the division by CLIPS relies on.
        for (int i = 2; i <= CLIPS; ++i) {
            clips.push_back(dir / ("clips/clip" + std::to_string(i) + ".mp4"));
            fs::copy_file(clips.front(), clips.back());
        }
        // slowed_to and measure_address_queue build their addresses from these names, so the
        // pattern must match theirs.
        for (int i = 1; i <= ADDRESSES; ++i) {
            fs::copy_file(clips.front(), dir / ("web/clip" + std::to_string(i) + ".mp4"));
        }
        const std::string out = dir / "out";
        fs::create_directory(out);
        // The load goes to standard error because standard output carries the table rows.
        std::cerr << "load before: " << load_average() << '\n';
        const LocalQueue local = measure_local_queue(clips, out, runs);
        // The local measurement has to come first: its direct time per clip sets how far the
        // server is slowed. A median of 30 s for six clips gives 5 s.
        const double encode_seconds = median(local.direct) / CLIPS;
        const AddressQueue addresses =
            measure_address_queue(dir, clips.front(), out, encode_seconds, runs);
        std::cerr << "load after: " << load_average() << '\n';
        // Printed only once both measurements are complete, so a run that fails earlier leaves no
        // partial table.
        print_rows(local, addresses, runs);
    } catch (const std::exception& e) {
        std::cerr << "queue_overlap_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
