#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/tools/pause_gate.h"
#include "pipeline/tools/tool_environment.h"

namespace vc {

// How one run of a tool ended. Callers print different messages for each, so they are kept apart;
// any other failure to start the tool (a file that may not be run, no resources) is thrown as
// std::system_error instead.
enum class ToolExit {
    not_found,  // the program does not exist (ENOENT from the spawn)
    failed,     // it ran and exited with a non-zero status or was ended by a signal
    succeeded,  // it exited with status 0
};

struct ToolResult {
    ToolExit outcome = ToolExit::not_found;
    std::vector<std::string> command;
    std::optional<int> exit_status;  // set when the tool exited by itself
    std::optional<int> signal;       // set when a signal ended it
    bool stopped = false;            // we ended it because a stop was requested
    std::string out;                 // captured standard output (capture mode only)
    std::string err;                 // captured standard error (capture mode only)

    // For a failed run: "Command '<command>' returned non-zero exit status N." or
    // "Command '<command>' was killed by signal N (SIGNAME)."
    std::string description() const;
};

struct RunOptions {
    // Put the tool into a process group of its own and signal the whole group on a stop, so that
    // helpers it started (yt-dlp runs ffmpeg) end with it. Not for tools that may touch the
    // terminal: a background group is stopped when it does.
    bool own_process_group = false;
    // Time between the polite SIGTERM and the SIGKILL when a stop is requested.
    int stop_grace_ms = 2000;
    // run_captured only: each line of standard output as soon as its end has arrived (a last line
    // without an end when the tool closes its output), without the line end, on the calling
    // thread. For tools that report progress on standard output while they run.
    std::function<void(std::string_view line)> on_stdout_line;
    // run_captured only: standard output exactly as the tool wrote it, for tools that write
    // pictures or other bytes there; its line ends are left alone.
    bool binary_stdout = false;
    // run_logged only: a descriptor the tool gets as its descriptor 3, for input fed through a
    // pipe ("pipe:3").
    std::optional<int> descriptor_3;
    // The tool's whole environment; without it, tool_environment().
    std::optional<Environment> environment;
    // When set, the tool (its group, with own_process_group) is held stopped while the gate is
    // paused.
    const PauseGate* pause = nullptr;
};

// Runs `command` (element 0 is the program, looked up in PATH when it has no '/'), capturing its
// standard output and standard error separately. Line ends in both are normalised: CRLF and lone
// CR become LF. Standard input is inherited.
ToolResult run_captured(const std::vector<std::string>& command, std::stop_token stop = {},
                        const RunOptions& options = {});

// Runs `command` with its standard output and standard error both going to `log_fd`.
ToolResult run_logged(const std::vector<std::string>& command, int log_fd,
                      std::stop_token stop = {}, const RunOptions& options = {});

// Throws std::runtime_error when the captured output of `result` is not UTF-8 text.
void require_text(const ToolResult& result);

// Sleeps for `pause`; returns false at once when `stop` is requested first.
bool sleep_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop);

// The command as one line of words, for messages.
std::string join_command(const std::vector<std::string>& command);

}  // namespace vc
