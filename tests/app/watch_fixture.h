#pragma once

// What the tests of video-converter-cli --watch share: the built program watching a test's
// folders, its lines waited for, and the mounts and locks of a watch looked at.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/base/result.h"
#include "program.h"
#include "support.h"

namespace watch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vc::test::TempDir;

inline std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    for (const auto& line : vc::test::lines_of(out)) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// The JSON line of `input`, or null.
inline json line_of(const std::string& out, const std::string& input) {
    for (const auto& line : json_lines(out)) {
        if (line["input"] == input) {
            return line;
        }
    }
    return nullptr;
}

// Dates the files under `dir` an hour back: a watch takes such files at its start without
// waiting for them to settle.
inline void age_files_under(const std::string& dir) {
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
}

// Mounts a tmpfs named `source` at `at` (made when missing).
inline vc::Result<bool> mount_tmpfs(const std::string& at, const std::string& source,
                                    const std::string& options) {
    fs::create_directories(at);
    if (::mount(source.c_str(), at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return vc::Failure{std::strerror(errno)};
    }
    return true;
}

// Unmounts whatever is mounted at `at` at the end of a test, lazily, so that one that failed
// halfway leaves nothing mounted even while something of it is still open.
struct Unmounted {
    std::string at;
    ~Unmounted() {
        while (::umount2(at.c_str(), MNT_DETACH) == 0) {
        }
    }
};

// Where the watch of `folder` keeps its lock: a file named after the folder's device and inode,
// in the folder every user shares.
inline std::string lock_of(const std::string& folder) {
    struct stat shared {};
    const bool run_lock = ::stat("/run/lock", &shared) == 0 && S_ISDIR(shared.st_mode) &&
                          (shared.st_mode & S_ISVTX) && (shared.st_mode & S_IWOTH);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        ADD_FAILURE() << "cannot look at " << folder;
    }
    return std::string(run_lock ? "/run/lock" : "/tmp") + "/video-converter-watch-" +
           std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino) + ".lock";
}

inline double duration_of(const std::string& path) {
    return std::stod(vc::test::run_tool(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}));
}

class Watcher : public vc::test::StartedProgram {
  public:
    Watcher(const std::vector<std::string>& args, const std::string& cwd, const TempDir& tmp,
            const TempDir& runtime, std::map<std::string, std::string> environment = {})
        : StartedProgram(command(args), cwd, with(std::move(environment), tmp, runtime)) {}

    // Waits until `ready` holds for what the program has written so far (standard output,
    // standard error); fails the test when it does not within a minute.
    bool wait_until(
        const std::function<bool(const std::string& out, const std::string& err)>& ready,
        const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!ready(out_so_far(), err_so_far())) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no " << what << " within a minute; it said:\n" << err_so_far();
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool wait_for_err(const std::string& text) {
        return wait_until(
            [&](const std::string&, const std::string& err) {
                return err.find(text) != std::string::npos;
            },
            "'" + text + "'");
    }
    bool wait_for_result(const std::string& input) {
        return wait_until([&](const std::string& out,
                              const std::string&) { return !line_of(out, input).is_null(); },
                          "result for " + input);
    }
    // Sends `sig` and returns how it ended; fails the test when it is still running a minute
    // later (a guard only: the tools get two seconds to stop).
    vc::test::Finished stop(int sig = SIGTERM) {
        ::kill(pid(), sig);
        auto finished = wait_for(60s);
        if (!finished) {
            ADD_FAILURE() << "still running a minute after the signal";
            ::kill(pid(), SIGKILL);
            return wait_for(10s).value_or(vc::test::Finished{});
        }
        return *finished;
    }

  private:
    static std::map<std::string, std::string> with(std::map<std::string, std::string> environment,
                                                   const TempDir& tmp, const TempDir& runtime) {
        environment["TMPDIR"] = tmp.str();
        environment["XDG_RUNTIME_DIR"] = runtime.str();
        return environment;
    }
    static std::vector<std::string> command(const std::vector<std::string>& args) {
        std::vector<std::string> command = {VC_CLI_PATH, "--watch", "--json"};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
};

class WatchTest : public testing::Test {
  protected:
    TempDir dir_;
    TempDir elsewhere_;  // the same file system, outside the watched folder
    TempDir tmp_;
    TempDir runtime_;
    std::string watched_ = dir_ / "incoming";
    std::string out_ = dir_ / "incoming/converted";
    void SetUp() override { fs::create_directories(out_); }
};

}  // namespace watch_test
