// A queue of eight camera-like clips on a machine of many cores: the real video-converter-cli over
// all eight against the same ffmpeg commands run back to back, and run 2, 3 and 4 at once as
// plain processes (a new one started as soon as one ends). Each round runs every side once, in
// an order that turns from round to round; each figure is the median of the rounds, and it prints
// table rows for bench/run.
//
//   parallel_queue_bench [RUNS]    RUNS rounds (3 when absent)
//
// The program runs once per variant of its extra arguments: VC_BENCH_PROGRAM_ARGS, variants
// separated by ';' ("--jobs 1;--jobs auto"; "" for none); without it "--jobs 1" and
// "--jobs auto" when the program knows --jobs, else the program with no extra arguments.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int CLIPS = 8;
constexpr int WIDEST = 4;

// The ffmpeg commands of the queue, `width` at a time: each slot its own log and progress file.
void run_side_by_side(const std::vector<std::string>& clips, const std::string& out,
                      const std::string& scratch, int width) {
    std::map<pid_t, int> running;  // pid → slot
    std::vector<int> free_slots;
    for (int slot = width - 1; slot >= 0; --slot) {
        free_slots.push_back(slot);
    }
    std::size_t next = 0;
    while (next < clips.size() || !running.empty()) {
        while (next < clips.size() && !free_slots.empty()) {
            const int slot = free_slots.back();
            free_slots.pop_back();
            const std::string slot_name = scratch + "/slot" + std::to_string(slot);
            auto command = direct_command(
                clips[next], out + "/" + fs::path(clips[next]).stem().string() + ".mov");
            const auto progress = std::find(command.begin(), command.end(), "-progress");
            *(progress + 1) = slot_name + ".progress";
            running[start_logged(command, slot_name + ".log")] = slot;
            ++next;
        }
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        const auto it = running.find(ended);
        if (it == running.end()) {
            throw std::runtime_error("waitpid gave a process the bench did not start");
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("an ffmpeg run failed; see " + scratch + "/slot*.log");
        }
        free_slots.push_back(it->second);
        running.erase(it);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    try {
        const ScratchDir dir;
        // The program's own log and progress files go into its private folder; the raw runs'
        // into this one.
        fs::current_path(dir / ".");
        fs::create_directory(dir / "clips");
        // Eight seconds of grainy 1080p25 at 25 Mb/s with sound, as a camera records it.
        make_camera_clip(dir / "clips/clip1.mp4", "1920x1080", "25M", 4);
        std::vector<std::string> clips = {dir / "clips/clip1.mp4"};
        for (int i = 2; i <= CLIPS; ++i) {
            clips.push_back(dir / ("clips/clip" + std::to_string(i) + ".mp4"));
            fs::copy_file(clips.front(), clips.back());
        }
        const std::string out = dir / "out";
        fs::create_directory(out);
        const auto variants = program_variants(VC_CLI_PATH, "VC_BENCH_PROGRAM_ARGS", "--jobs",
                                               {"--jobs 1", "--jobs auto"});
        const std::string load_before = load_average();

        // Sides 0 … variants-1 are the program's, then back to back (width 1) and 2, 3, 4 at once.
        const std::size_t sides = variants.size() + WIDEST;
        std::vector<std::vector<double>> seconds(sides);
        for (int run = 0; run < runs; ++run) {
            for (std::size_t turn = 0; turn < sides; ++turn) {
                const std::size_t side = (turn + static_cast<std::size_t>(run)) % sides;
                if (side < variants.size()) {
                    std::vector<std::string> command = {VC_CLI_PATH, "-o", out};
                    command.insert(command.end(), variants[side].begin(), variants[side].end());
                    command.insert(command.end(), clips.begin(), clips.end());
                    seconds[side].push_back(seconds_of([&] { run_or_throw(command); }));
                } else {
                    const int width = static_cast<int>(side - variants.size()) + 1;
                    seconds[side].push_back(seconds_of(
                        [&] { run_side_by_side(clips, out, dir.path().string(), width); }));
                }
                empty_directory(out);
            }
        }
        const std::string load_after = load_average();

        const double back_to_back = median(seconds[variants.size()]);
        double best_raw = back_to_back;
        int best_width = 1;
        std::string raw_text;
        for (int width = 2; width <= WIDEST; ++width) {
            const double t = median(seconds[variants.size() + width - 1]);
            raw_text += (raw_text.empty() ? "" : ", ") + std::to_string(width) + " at once " +
                        fixed(t, 2) + " s";
            if (t < best_raw) {
                best_raw = t;
                best_width = width;
            }
        }
        const std::string note = "median of " + std::to_string(runs) + " interleaved rounds, " +
                                 std::to_string(std::thread::hardware_concurrency()) +
                                 " cores, load " + load_before + " before, " + load_after +
                                 " after";
        std::cout
            << "| Queue of eight 8 s grainy 1080p25 H.264/AAC clips (25 Mb/s): the same eight "
               "`ffmpeg` commands back to back against 2, 3 and 4 at once, wall time, "
            << note << " | " << fixed(back_to_back, 2) << " s back to back; " << raw_text
            << " | | measured |\n";
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const double t = median(seconds[v]);
            std::cout << "| … " << program_label(variants[v])
                      << " over the eight ÷ the commands back to back | "
                      << fixed(t / back_to_back, 3) << " (" << fixed(t, 2) << " s) | | measured |\n"
                      << "| … " << program_label(variants[v])
                      << " ÷ the best of 2, 3 and 4 at once (" << best_width << " at once, "
                      << fixed(best_raw, 2) << " s) | " << fixed(t / best_raw, 3)
                      << " | | measured |\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "parallel_queue_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
