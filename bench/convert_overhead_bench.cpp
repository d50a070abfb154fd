// What convert_video costs on top of the ffmpeg run it wraps: the source probe, the size estimate,
// the name search, the runner's wait loop, the output check and the move to the final name. Both
// sides encode the same clip with the same arguments, in alternating order, and print one table row
// each for bench/run.
//
//   convert_overhead_bench [RUNS]    RUNS pairs, 5 when absent
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <vector>

#include "pipeline/config.h"
#include "pipeline/converter.h"
#include "pipeline/naming.h"
#include "pipeline/output_check.h"
#include "pipeline/probe.h"
#include "pipeline/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void run_or_throw(const std::vector<std::string>& command) {
    const auto result = vc::run_captured(command);
    if (result.outcome != vc::Outcome::succeeded) {
        throw std::runtime_error(vc::join_command(command) + " failed:\n" + result.err);
    }
}

// A minute of 1080p H.264 and AAC, like a phone's clip: two seconds encoded, then repeated
// without re-encoding. How fast it is made does not matter.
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
                  "29", "-i", part, "-c", "copy", path});
    fs::remove(part);
}

// The command convert_video runs for this clip at the default quality.
std::vector<std::string> direct_command(const std::string& input, const std::string& output) {
    std::vector<std::string> command = {vc::config::FFMPEG_PATH};
    command.insert(command.end(), vc::config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   vc::config::FFMPEG_GLOBAL_OPTIONS.end());
    command.insert(command.end(),
                   {"-nostdin", "-y", "-progress", vc::PROGRESS_FILE_PATH, "-i", input, "-map",
                    "0:0", "-map", "0:1", "-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt",
                    "yuv422p", "-c:a", "pcm_s16le", output});
    return command;
}

// The plainest way to run it, as a user's shell would: spawn with the log as its output, wait.
void run_directly(const std::vector<std::string>& command) {
    const int log = ::open(vc::config::FFMPEG_LOG_FILE_PATH.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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

struct Figures {
    std::vector<double> wrapped, direct, probes, checks, bare;
};

Figures measure(int runs, const std::string& clip, const std::string& out_dir) {
    const std::string output = out_dir + "/clip_DR_compatible.mov";
    const auto command = direct_command(clip, output);
    const auto convert = [&] {
        // Its two progress lines would only interleave with the table.
        std::ostringstream quiet;
        auto* const previous = std::cout.rdbuf(quiet.rdbuf());
        const bool converted = vc::convert_video(clip, out_dir);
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
            } else {
                figures.direct.push_back(seconds_of([&] { run_directly(command); }));
            }
            if (!wrapped_first) {
                // The check on its own, on the file just made.
                std::vector<std::string> warnings;
                figures.checks.push_back(seconds_of([&] {
                    vc::check_output(output, {"dnxhr_sq", "yuv422p", {"pcm_s16le"}, 0}, warnings);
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
    try {
        const ScratchDir dir;
        // The log and progress files of both sides land here.
        fs::current_path(dir.path());
        const std::string clip = (dir.path() / "clip.mp4").string();
        make_clip(clip);
        fs::create_directory(dir.path() / "out");
        const auto f = measure(runs, clip, (dir.path() / "out").string());

        std::vector<double> ratios;
        for (std::size_t i = 0; i < f.wrapped.size(); ++i) {
            ratios.push_back(f.wrapped[i] / f.direct[i]);
        }
        const double ratio = median(ratios);
        const double probes = median(f.probes);
        const double checks = median(f.checks);
        const double bare = median(f.bare);
        const double fixed_cost = probes + checks;
        std::cout << "| Whole job (probe, estimate, encode, check, rename): `convert_video` ÷ the "
                     "same `ffmpeg` command run directly, wall time, 60 s 1080p H.264/AAC to DNxHR "
                     "SQ, median of "
                  << runs << " interleaved pairs | " << fixed(ratio, 3) << " ("
                  << fixed(median(f.wrapped), 2) << " s vs " << fixed(median(f.direct), 2)
                  << " s) | ≤ 1.02 | " << (ratio <= 1.02 ? "met" : "**missed**") << " |\n"
                  << "| … fixed cost per job: the source probe (" << fixed(probes * 1000, 0)
                  << " ms) and the output check (" << fixed(checks * 1000, 0)
                  << " ms), in bare `ffprobe -version` starts (" << fixed(bare * 1000, 0)
                  << " ms) | " << fixed(fixed_cost / bare, 2) << " | ≤ about 2 | "
                  << (fixed_cost / bare <= 2.2 ? "met" : "**missed**") << " |\n";
    } catch (const std::exception& e) {
        std::cerr << "convert_overhead_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
