// The window program's command line, as a user (or a package script) runs it: the built program
// as a process of its own, in an environment without a display.

#include <gtest/gtest.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using vc::test::TempDir;

// video-converter started in `cwd` with `args` and the environment changed by `changes`.
class WindowProgram : public vc::test::StartedProgram {
  public:
    WindowProgram(const std::vector<std::string>& args, const std::string& cwd,
                  const std::map<std::string, std::string>& changes)
        : StartedProgram(with_program(args), cwd, changes) {}

  private:
    static std::vector<std::string> with_program(const std::vector<std::string>& args) {
        std::vector<std::string> command = {VC_WINDOW_PATH};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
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
