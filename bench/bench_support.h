#pragma once

// What the benchmarks share: a scratch directory, the test clips they convert, the plain ffmpeg
// run they compare the program with, and the arithmetic of their table rows.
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/convert/converter.h"
#include "pipeline/tools/process.h"

extern char** environ;

// A directory of its own under the temporary directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vc-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline void run_or_throw(const std::vector<std::string>& command) {
    const auto result = vc::run_captured(command);
    if (result.outcome != vc::ToolExit::succeeded) {
        throw std::runtime_error(vc::join_command(command) + " failed:\n" + result.err);
    }
}

// A test clip for the benchmarks: H.264 (ultrafast) with a sine tone, `size` as "WxH", at 25
// frames a second. False after a line on standard error when ffmpeg fails.
inline bool make_bench_clip(const std::string& path, const std::string& size, int seconds) {
    const std::string duration = std::to_string(seconds);
    const auto made = vc::run_captured({"ffmpeg",
                                        "-nostdin",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc2=size=" + size + ":rate=25:duration=" + duration,
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=duration=" + duration,
                                        "-c:v",
                                        "libx264",
                                        "-preset",
                                        "ultrafast",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-shortest",
                                        path});
    if (made.outcome != vc::ToolExit::succeeded) {
        std::fprintf(stderr, "could not make the clip: %s\n", made.err.c_str());
        return false;
    }
    return true;
}

// An H.264/AAC clip of `size` ("WxH") at 25 frames a second, 2 × `repeats` seconds long: two
// seconds encoded, then repeated without re-encoding. `picture` goes after the test pattern in
// its filter chain (",noise=…"), and `video_options` after the encoder's options ("-b:v", …).
inline void make_repeated_clip(const std::string& path, const std::string& size, int repeats,
                               const std::string& picture = "",
                               const std::vector<std::string>& video_options = {}) {
    const std::string part = path + ".part.mp4";
    std::vector<std::string> command = {
        "ffmpeg",       "-nostdin",
        "-hide_banner", "-loglevel",
        "error",        "-y",
        "-f",           "lavfi",
        "-i",           "testsrc2=size=" + size + ":rate=25:duration=2" + picture,
        "-f",           "lavfi",
        "-i",           "sine=frequency=440:sample_rate=48000:duration=2",
        "-c:v",         "libx264",
        "-preset",      "veryfast",
        "-pix_fmt",     "yuv420p"};
    command.insert(command.end(), video_options.begin(), video_options.end());
    command.insert(command.end(), {"-c:a", "aac", "-shortest", part});
    run_or_throw(command);
    run_or_throw({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop",
                  std::to_string(repeats - 1), "-i", part, "-c", "copy", path});
    std::filesystem::remove(part);
}

// 1080p H.264 and AAC like a phone's clip, 2 × `repeats` seconds long. How fast it is made does
// not matter.
inline void make_phone_clip(const std::string& path, int repeats) {
    make_repeated_clip(path, "1920x1080", repeats);
}

// The command the program runs for a phone's clip at the default quality. The clip, two seconds
// looped, has a variable rate to ffprobe, so the program makes it constant (-r).
inline std::vector<std::string> direct_command(const std::string& input,
                                               const std::string& output) {
    std::vector<std::string> command = {vc::config::FFMPEG_PATH};
    command.insert(command.end(), vc::config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   vc::config::FFMPEG_GLOBAL_OPTIONS.end());
    command.insert(command.end(), {"-nostdin",
                                   "-y",
                                   "-progress",
                                   vc::PROGRESS_FILE_PATH,
                                   "-i",
                                   input,
                                   "-map",
                                   "0:0",
                                   "-map",
                                   "0:1",
                                   "-map_metadata",
                                   "0",
                                   "-c:v",
                                   "dnxhd",
                                   "-profile:v",
                                   "dnxhr_sq",
                                   "-pix_fmt",
                                   "yuv422p",
                                   "-r",
                                   "25/1",
                                   "-c:a",
                                   "pcm_s16le",
                                   output});
    return command;
}

// Starts `command` with its output into `log`, without waiting.
inline pid_t start_logged(const std::vector<std::string>& command, const std::string& log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + log);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (error != 0) {
        throw std::runtime_error("cannot start " + command.front());
    }
    return pid;
}

// The plainest way to run it, as a user's shell would: spawn with the log as its output, wait.
inline void run_directly(const std::vector<std::string>& command) {
    int status = 0;
    const pid_t pid = start_logged(command, vc::config::FFMPEG_LOG_FILE_PATH);
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the direct ffmpeg run failed");
    }
}

// Leaves `dir` there and empty.
inline void empty_directory(const std::string& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
}

inline double seconds_of(const std::function<void()>& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::string fixed(double value, int digits) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

// A grainy clip of `size` ("WxH") at a camera's bit rate `rate` ("25M"), with sound, 2 × `repeats`
// seconds long: as costly to decode as footage, where a clean test pattern decodes in a fraction
// of the time.
inline void make_camera_clip(const std::string& path, const std::string& size,
                             const std::string& rate, int repeats) {
    make_repeated_clip(path, size, repeats, ",noise=alls=12:allf=t",
                       {"-b:v", rate, "-maxrate", rate, "-bufsize", rate});
}

// `words` split at spaces, empty words left out.
inline std::vector<std::string> split_words(const std::string& words) {
    std::vector<std::string> split;
    std::istringstream stream(words);
    for (std::string word; stream >> word;) {
        split.push_back(word);
    }
    return split;
}

// Whether the command line program `cli` names `option` in its --help.
inline bool cli_has_option(const std::string& cli, const std::string& option) {
    const auto help = vc::run_captured({cli, "--help"});
    return help.out.find(option) != std::string::npos;
}

// The extra arguments the benchmarks run the command line program with, one set per variant to
// measure: the environment variable `variable` when set (variants separated by ';', so
// "--jobs 1;--jobs auto"), else `wanted` when the program knows `option`, else the program as it
// is (one variant of no extra arguments).
inline std::vector<std::vector<std::string>> program_variants(
    const std::string& cli, const char* variable, const std::string& option,
    const std::vector<std::string>& wanted) {
    std::vector<std::vector<std::string>> variants;
    if (const char* given = std::getenv(variable)) {
        std::istringstream list(given);
        for (std::string variant; std::getline(list, variant, ';');) {
            variants.push_back(split_words(variant));
        }
    } else if (cli_has_option(cli, option)) {
        for (const auto& variant : wanted) {
            variants.push_back(split_words(variant));
        }
    }
    if (variants.empty()) {
        variants.emplace_back();
    }
    return variants;
}

// "video-converter-cli --jobs 1", or "video-converter-cli" without extra arguments.
inline std::string program_label(const std::vector<std::string>& arguments) {
    std::string label = "`video-converter-cli";
    for (const auto& word : arguments) {
        label += " " + word;
    }
    return label + "`";
}

// The first number of /proc/loadavg, for the rows' notes.
inline std::string load_average() {
    FILE* file = std::fopen("/proc/loadavg", "r");
    char one[32] = "?";
    if (file) {
        if (std::fscanf(file, "%31s", one) != 1) {
            one[0] = '?';
            one[1] = '\0';
        }
        std::fclose(file);
    }
    return one;
}
