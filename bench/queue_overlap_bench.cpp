// What a queue costs on top of its encodes, now that the item loop overlaps its stages: the real
// video-converter-cli over six 10-second 1080p clips against the same six ffmpeg commands back to
// back, and over three addresses on a slowed local web server against the downloads alone plus
// the encodes alone. The two sides of each figure run in alternating order, and it prints one
// table row per figure for bench/run.
//
//   queue_overlap_bench [RUNS]    RUNS pairs of each kind, 3 when absent
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "http_server.h"
#include "pipeline/config.h"
#include "pipeline/downloader.h"
#include "pipeline/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CLIPS = 6;
constexpr int ADDRESSES = 3;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "vc-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

void run_or_throw(const std::vector<std::string>& command) {
    const auto result = vc::run_captured(command);
    if (result.outcome != vc::Outcome::succeeded) {
        throw std::runtime_error(vc::join_command(command) + " failed:\n" + result.err);
    }
}

// Ten seconds of 1080p H.264 and AAC: two seconds encoded, then repeated without re-encoding.
void make_clip(const std::string& path) {
    const std::string part = path + ".part.mp4";
    run_or_throw({"ffmpeg",       "-nostdin",
                  "-hide_banner", "-loglevel",
                  "error",        "-y",
                  "-f",           "lavfi",
                  "-i",           "testsrc2=size=1920x1080:rate=25:duration=2",
                  "-f",           "lavfi",
                  "-i",           "sine=frequency=440:sample_rate=48000:duration=2",
                  "-c:v",         "libx264",
                  "-preset",      "veryfast",
                  "-pix_fmt",     "yuv420p",
                  "-c:a",         "aac",
                  "-shortest",    part});
    run_or_throw({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop",
                  "4", "-i", part, "-c", "copy", path});
    fs::remove(part);
}

// The command the program runs for such a clip at the default quality.
std::vector<std::string> direct_command(const std::string& input, const std::string& output) {
    std::vector<std::string> command = {vc::config::FFMPEG_PATH};
    command.insert(command.end(), vc::config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   vc::config::FFMPEG_GLOBAL_OPTIONS.end());
    command.insert(command.end(),
                   {"-nostdin", "-y", "-progress", "ffmpeg_progress.log", "-i", input, "-map",
                    "0:0", "-map", "0:1", "-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt",
                    "yuv422p", "-c:a", "pcm_s16le", output});
    return command;
}

// The plainest way to run it, as a user's shell would: spawn with the log as its output, wait.
void run_directly(const std::vector<std::string>& command) {
    const int log = ::open("ffmpeg_output.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        throw std::runtime_error("cannot open the log file");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    int status = 0;
    if (error != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the direct ffmpeg run failed");
    }
}

double seconds_of(const std::function<void()>& action) {
    const auto start = Clock::now();
    action();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string fixed(double value, int digits) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

void empty_directory(const std::string& dir) {
    fs::remove_all(dir);
    fs::create_directory(dir);
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one;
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
        make_clip(dir / "clips/clip1.mp4");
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
