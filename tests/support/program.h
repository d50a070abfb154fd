#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace vc::test {

// How a started program ended.
struct Finished {
    int status = -1;  // the exit status, or minus the signal that ended it
    std::string out;
    std::string err;
};

// A program (or a tool that runs it) as a process of its own, started in `cwd` with its standard
// output and error going to files, or standard error to `stderr_fd`, and the environment changed
// by `changes` (an empty value removes the variable). Killed and reaped when the object goes
// before it has ended.
class StartedProgram {
  public:
    StartedProgram(std::vector<std::string> command, const std::string& cwd,
                   const std::map<std::string, std::string>& changes, int stderr_fd = -1);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return pid_; }
    std::string err_so_far() const;
    std::string out_so_far() const;
    // How it ended, or nothing when it is still running after `limit`.
    std::optional<Finished> wait_for(std::chrono::milliseconds limit);

  private:
    std::string out_path() const { return streams_ / "stdout"; }
    std::string err_path() const { return streams_ / "stderr"; }

    TempDir streams_;
    pid_t pid_ = -1;
    bool finished_ = false;
};

}  // namespace vc::test
