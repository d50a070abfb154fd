#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/base/unique_fd.h"

namespace vc {

// The two ends of a pipe, both close-on-exec.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Throws std::system_error when the pipe cannot be made.
Pipe make_pipe();

// What the child gets: where its standard streams go, as (from, to) pairs applied in order with
// dup2, and its environment ("NAME=value" entries; the program's own when none is set).
class SpawnActions {
  public:
    void dup2(int from, int to) { moves_.push_back({from, to}); }
    const std::vector<std::pair<int, int>>& moves() const { return moves_; }
    void set_environment(std::vector<std::string> entries) { environment_ = std::move(entries); }
    const std::optional<std::vector<std::string>>& environment() const { return environment_; }

  private:
    std::vector<std::pair<int, int>> moves_;
    std::optional<std::vector<std::string>> environment_;
};

// Starts `command` (element 0 is the program, looked up in PATH when it has no '/') with
// `actions` applied, in a process group of its own when `own_process_group`; then, when
// `group_fd` is not -1, the child writes its pid (the group's id, a pid_t) into `group_fd` before
// it becomes the tool. The child gets SIGKILL when the calling thread ends, so that thread must
// reap it. Returns the child's pid, or std::nullopt when the program does not exist; throws
// std::system_error on any other failure to start it and std::invalid_argument for an empty
// command.
std::optional<pid_t> spawn(const std::vector<std::string>& command, const SpawnActions& actions,
                           bool own_process_group, int group_fd = -1);

}  // namespace vc
