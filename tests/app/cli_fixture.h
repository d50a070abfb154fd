#pragma once

// What the tests of video-converter-cli share: the built program started in a test's directory,
// with its own temporary directory, and its --json lines read back.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "program.h"
#include "support.h"

namespace cli_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vc::test::Finished;
using vc::test::TempDir;

// The program (or a tool that runs it) with TMPDIR pointing at `tmpdir`, so a test can see what it
// leaves behind there.
class CliProcess : public vc::test::StartedProgram {
  public:
    CliProcess(std::vector<std::string> command, const std::string& cwd, const std::string& tmpdir,
               int stderr_fd = -1)
        : StartedProgram(std::move(command), cwd, {{"TMPDIR", tmpdir}}, stderr_fd) {}
};

inline std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    for (const auto& line : vc::test::lines_of(out)) {
        lines.push_back(json::parse(line));  // throws, failing the test, on anything else
    }
    return lines;
}

inline std::vector<std::string> cli_command(const std::vector<std::string>& args) {
    std::vector<std::string> command = {VC_CLI_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

class CliTest : public testing::Test {
  protected:
    // Runs `command` to its end in the test's directory.
    Finished run_command(const std::vector<std::string>& command) {
        CliProcess cli(command, dir_.str(), tmp_.str());
        auto finished = cli.wait_for(120s);
        if (!finished) {
            ADD_FAILURE() << "video-converter-cli did not end";
            return {};
        }
        return *finished;
    }
    // Runs the program to its end in the test's directory.
    Finished run(const std::vector<std::string>& args) { return run_command(cli_command(args)); }

    // What every run owes its neighbours: no ffmpeg log or progress file in the working directory,
    // its temporary directory gone, and nothing for a terminal on a pipe.
    void expect_clean(const Finished& finished) {
        EXPECT_FALSE(fs::exists(dir_ / "ffmpeg_output.log"));
        EXPECT_FALSE(fs::exists(dir_ / "ffmpeg_progress.log"));
        EXPECT_EQ(vc::test::name_set_in(tmp_.str()), std::set<std::string>{});
        EXPECT_EQ(finished.err.find_first_of("\r\x1b"), std::string::npos) << finished.err;
    }

    TempDir dir_;
    TempDir tmp_;
};

}  // namespace cli_test
