// The window program's command line, as a user (or a package script) runs it: the built program
// as a process of its own, in an environment without a display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vc::test::TempDir;

struct Finished {
    int status = -1;  // the exit status, or minus the signal that ended it
    std::string out;
    std::string err;
};

// video-converter started in `cwd` with `args`, its standard output and error going to files, and
// the environment changed by `changes` (an empty value removes the variable).
class WindowProgram {
  public:
    WindowProgram(std::vector<std::string> args, const std::string& cwd,
                  const std::map<std::string, std::string>& changes) {
        std::vector<std::string> command = {VC_WINDOW_PATH};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!changes.contains(text.substr(0, text.find('=')))) {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : changes) {
            if (!value.empty()) {
                environment.push_back(name + "=" + value);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start " + command[0]);
        }
    }
    ~WindowProgram() {
        if (!finished_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    std::string err_so_far() const { return vc::test::read_file(err_path()); }

    // How it ended, or nothing when it is still running after `limit`.
    std::optional<Finished> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        finished_ = true;
        return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status),
                        vc::test::read_file(out_path()), vc::test::read_file(err_path())};
    }

  private:
    std::string out_path() const { return streams_ / "stdout"; }
    std::string err_path() const { return streams_ / "stderr"; }

    TempDir streams_;
    pid_t pid_ = -1;
    bool finished_ = false;
};

// Nowhere to open a window: QApplication would abort, so a clean exit shows that none was made.
const std::map<std::string, std::string> NO_DISPLAY = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

TEST(WindowProgram, HelpVersionAndAWrongOptionAnswerWithoutAWindow) {
    const std::string usage = "Usage: video-converter [OPTION]... [FILE]...\n";
    const std::string version = std::string("video-converter ") + VC_VERSION + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;
        std::string err_start;
    } const cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, version, ""},
        // Qt's own options (and their values) are not the program's business.
        {{"-style", "fusion", "-reverse", "-v"}, 0, version, ""},
        {{"clip.mp4", "--frobnicate"},
         2,
         "",
         "video-converter: Unknown option 'frobnicate'.\n" + usage},
        {{"--version=2"}, 2, "", "video-converter: Unexpected value after '--version'.\n" + usage},
        {{"-platform"}, 2, "", "video-converter: Missing value after '-platform'.\n" + usage},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        const std::string name = testing::PrintToString(c.args);
        WindowProgram program(c.args, dir.str(), NO_DISPLAY);
        const auto finished = program.wait_for(30s);
        ASSERT_TRUE(finished) << name << " did not end";
        EXPECT_EQ(finished->status, c.status) << name << ": " << finished->err;
        EXPECT_TRUE(finished->out.starts_with(c.out_start)) << name << ": " << finished->out;
        EXPECT_TRUE(finished->err.starts_with(c.err_start)) << name << ": " << finished->err;
        if (c.status == 0) {
            EXPECT_EQ(finished->err, "") << name;
        } else {
            EXPECT_EQ(finished->out, "") << name;
        }
    }
    // The help names the arguments, the options and where to read on.
    WindowProgram program({"--help"}, dir.str(), NO_DISPLAY);
    const auto help = program.wait_for(30s);
    ASSERT_TRUE(help);
    for (const char* part : {"FILE", "--version", "FFMPEG_PATH", "ffmpeg_output.log",
                             "video-converter.conf", "video-converter(1)"}) {
        EXPECT_NE(help->out.find(part), std::string::npos) << part;
    }
}

// Files named on the command line still reach the window, past Qt's options and "--"; a name that
// is not a file is named on the console and the window opens anyway.
TEST(WindowProgram, FilesOpenTheWindowAndAMissingOneIsNamed) {
    const TempDir dir;
    vc::test::write_file(dir / "clip.mp4", "not really a video, but a file");
    const std::map<std::string, std::string> environment = {{"QT_QPA_PLATFORM", ""},
                                                            {"HOME", dir.str()},
                                                            {"XDG_CONFIG_HOME", dir / "config"},
                                                            {"XDG_DATA_HOME", dir / "data"},
                                                            {"DBUS_SESSION_BUS_ADDRESS", ""}};
    WindowProgram program({"-platform", "offscreen", "clip.mp4", "--", "-missing.mp4"}, dir.str(),
                          environment);
    const std::string expected = "Not opening '-missing.mp4': there is no such file.\n";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (program.err_so_far().find(expected) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string err = program.err_so_far();
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(err.find("Not opening 'clip.mp4'"), std::string::npos) << err;
    EXPECT_EQ(err.find("offscreen"), std::string::npos) << err;
    // Still running: the window is open and waits for its user.
    EXPECT_FALSE(program.wait_for(200ms)) << err;
}

}  // namespace
