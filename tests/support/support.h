#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording_console.h"

namespace vc::test {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Makes the working directory a fresh temporary one for the object's lifetime (the log and
// progress files land there), and restores the old one afterwards.
class ScopedWorkingDir {
  public:
    ScopedWorkingDir();
    ~ScopedWorkingDir();
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    std::filesystem::path previous_;
};

struct ClipOptions {
    int width = 320;
    int height = 240;
    double seconds = 0.2;
    int rate = 10;
    bool audio = true;
    std::string pix_fmt = "yuv420p";
    std::vector<std::string> extra;  // more ffmpeg output options, before the path
};

// Makes a small clip with ffmpeg's test sources (H.264 and AAC in the container the extension
// names). Throws when ffmpeg fails.
void make_clip(const std::string& path, const ClipOptions& options = {});

// A QuickTime clip with a picture and two sound tracks, the second of which no decoder reads: its
// sample entry names "apac", the codec of Apple's spatial sound, which ffmpeg does not know.
void make_undecodable_sound_clip(const std::string& path);

// Runs a command (no shell) and returns its standard output; throws on a non-zero exit.
std::string run_tool(const std::vector<std::string>& command);

// One field of the first stream that `selector` ("v:0", "a:0") picks, as ffprobe prints it, or
// "" when there is no such stream.
std::string probe_field(const std::string& path, const std::string& selector,
                        const std::string& field);
// The container's format name ("mov,mp4,m4a,3gp,3g2,mj2" for QuickTime).
std::string probe_format(const std::string& path);

// Writes an executable script.
void write_script(const std::string& path, const std::string& body);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The processes whose parent is `parent`, with their program names (as /proc/PID/comm has them).
std::vector<std::pair<int, std::string>> child_processes(int parent);
// Waits up to `seconds` for process `pid` to end (gone, or a zombie no one has reaped yet);
// returns whether it did.
bool process_ends_within(int pid, double seconds);
// The state letter /proc/PID/stat gives process `pid` ('T' when stopped by a signal); 0 when there
// is no such process.
char process_state(int pid);

// `text` without white space at either end.
std::string strip_line(const std::string& text);

// The processes whose parent is `pid` (zombies included): what a program has left running.
std::vector<pid_t> children_of(pid_t pid);

// Every line of `text`, for matching console output line by line.
std::vector<std::string> lines_of(const std::string& text);

// Sets the environment variable `name` to `value` (or unsets it, for nothing) for the object's
// lifetime, and puts back what was there. Only while no other thread runs: the environment is
// not guarded.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The names of the entries of `dir`, sorted; as a set where the order does not matter.
std::vector<std::string> names_in(const std::string& dir);
std::set<std::string> name_set_in(const std::string& dir);
// The regular files anywhere under `dir`, as paths relative to it.
std::set<std::string> files_under(const std::string& dir);

// The bytes in the files at the top of `dir`: grows once an encoder writes there.
std::uintmax_t bytes_in(const std::string& dir);

// Checks `condition` every few milliseconds until it holds or `limit` has passed; returns
// whether it held. The limit only keeps a test that has gone wrong from hanging: give it room
// for a busy machine.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit);

}  // namespace vc::test

namespace vc::test {

// Runs `action` and returns what the process wrote to its standard output and standard error
// meanwhile: for code that prints to the program's own streams (the window), not the pipeline.
template <typename Action>
ConsoleText capture_standard_streams(Action&& action);

}  // namespace vc::test

#include <gtest/gtest.h>

template <typename Action>
vc::test::ConsoleText vc::test::capture_standard_streams(Action&& action) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        action();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    ConsoleText console;
    console.out = testing::internal::GetCapturedStdout();
    console.err = testing::internal::GetCapturedStderr();
    return console;
}

template <typename Condition>
bool vc::test::wait_until(Condition&& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
