/*
 * Runs a tool as a child process, either capturing its output through two pipes or sending it to a
 * log descriptor, and turns the wait status into a ToolResult. Both ways follow one order: set up
 * the descriptors, fork the watchdog if a group is wanted, spawn, hand pid and watchdog to a
 * ChildProcess, supervise, then read the status. From the hand-over on, an exception still kills
 * and reaps the child, through ChildProcess. A spawn that yields no pid gives a result left at
 * not_found.
 */
#include "pipeline/tools/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "pipeline/base/text.h"
#include "pipeline/tools/child_process.h"
#include "pipeline/tools/group_watchdog.h"
#include "pipeline/tools/line_feed.h"
#include "pipeline/tools/spawn.h"
#include "pipeline/tools/supervise.h"

namespace vc {
namespace {

ToolResult not_found(const std::vector<std::string>& command) {
    ToolResult result;
    result.command = command;
    return result;
}

// A group of its own gets its watcher before the tool starts, so that the program cannot die
// between the tool's start and the watch.
std::optional<GroupWatchdog> watcher_for(bool own_process_group) {
    if (!own_process_group) {
        return std::nullopt;
    }
    // Constructing a GroupWatchdog forks the watcher, so std::in_place does that right here; a
    // default-constructed optional would be empty and fork nothing.
    return std::optional<GroupWatchdog>(std::in_place);
}

// Starts the tool, in the group `watchdog` watches when there is one, with the environment
// `options` gives it.
std::optional<pid_t> start(const std::vector<std::string>& command, SpawnActions& actions,
                           const RunOptions& options, std::optional<GroupWatchdog>& watchdog) {
    actions.set_environment(options.environment ? *options.environment : tool_environment());
    const auto pid =
        spawn(command, actions, watchdog.has_value(), watchdog ? watchdog->group_fd() : -1);
    // Dropping this copy lets the watcher's read reach end of file when the leader ends without
    // writing its pid; while it stayed open, that read would block.
    if (watchdog) {
        watchdog->close_group_fd();
    }
    return pid;
}

// Call this only on a reaped child: before that, status() is still 0, which would read as an exit
// with status 0.
ToolResult finish(const std::vector<std::string>& command, const ChildProcess& child,
                  bool stopped) {
    ToolResult result;
    result.command = command;
    result.stopped = stopped;
    const int status = child.status();
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // A signal leaves exit_status empty, and an empty optional never equals 0, so a killed tool
    // counts as failed.
    result.outcome = result.exit_status == 0 ? ToolExit::succeeded : ToolExit::failed;
    return result;
}

}  // namespace

void require_text(const ToolResult& result) {
    if (!is_valid_utf8(result.out) || !is_valid_utf8(result.err)) {
        throw std::runtime_error("The output of '" + join_command(result.command) +
                                 "' is not valid UTF-8 text.");
    }
}

bool sleep_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up goes back to sleep and only the timeout or
    // a stop request ends the wait.
    woken.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
}

std::string join_command(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& word : command) {
        if (!line.empty()) {
            line += ' ';
        }
        // An empty word is quoted too, so that it stays visible: {"a", "b c", ""} gives a "b c"
        // "". Quotes inside a word are not escaped, so the result is for reading, not for a shell.
        const bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\") == std::string::npos;
        line += plain ? word : '"' + word + '"';
    }
    return line;
}

std::string ToolResult::description() const {
    const std::string what = "Command '" + join_command(command) + "'";
    if (signal) {
        // The name is null for a number without a known abbreviation, and the parentheses are then
        // left out; signal 9 gives "signal 9 (SIGKILL)".
        const char* name = ::sigabbrev_np(*signal);
        return what + " was killed by signal " + std::to_string(*signal) +
               (name ? std::string(" (SIG") + name + ")" : std::string()) + ".";
    }
    if (exit_status) {
        return what + " returned non-zero exit status " + std::to_string(*exit_status) + ".";
    }
    return what + " did not start.";
}

ToolResult run_captured(const std::vector<std::string>& command, std::stop_token stop,
                        const RunOptions& options) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    SpawnActions actions;
    actions.dup2(out.write_end.get(), STDOUT_FILENO);
    actions.dup2(err.write_end.get(), STDERR_FILENO);

    std::optional<GroupWatchdog> watchdog = watcher_for(options.own_process_group);
    const auto pid = start(command, actions, options, watchdog);
    if (!pid) {
        return not_found(command);
    }
    ChildProcess child(*pid, std::move(watchdog));
    // A pipe reaches end of file only when its last writer has closed it, so the program's own
    // write ends must go before the reading starts.
    out.write_end.reset();
    err.write_end.reset();

    std::string raw_out;
    std::string raw_err;
    // The reader holds a raw pointer to this feed, and the feed a reference to the callback in
    // `options`, so both must stay in place until supervise() has returned.
    std::optional<LineFeed> out_lines;
    if (options.on_stdout_line) {
        out_lines.emplace(options.on_stdout_line);
    }
    std::vector<OutputReader> readers;
    readers.push_back({std::move(out.read_end), &raw_out, out_lines ? &*out_lines : nullptr});
    readers.push_back({std::move(err.read_end), &raw_err});
    const bool stopped = supervise(child, readers, stop, options.stop_grace_ms, options.pause);
    if (out_lines) {
        out_lines->finish();
    }

    ToolResult result = finish(command, child, stopped);
    result.out = options.binary_stdout ? std::move(raw_out) : normalise_line_ends(raw_out);
    result.err = normalise_line_ends(raw_err);
    return result;
}

ToolResult run_logged(const std::vector<std::string>& command, int log_fd, std::stop_token stop,
                      const RunOptions& options) {
    SpawnActions actions;
    actions.dup2(log_fd, STDOUT_FILENO);
    actions.dup2(log_fd, STDERR_FILENO);
    if (options.descriptor_3) {
        actions.dup2(*options.descriptor_3, 3);
    }

    std::optional<GroupWatchdog> watchdog = watcher_for(options.own_process_group);
    const auto pid = start(command, actions, options, watchdog);
    if (!pid) {
        return not_found(command);
    }
    ChildProcess child(*pid, std::move(watchdog));
    // The tool writes straight to log_fd, so there is nothing to read here, and `out` and `err` of
    // the result stay empty.
    std::vector<OutputReader> no_readers;
    const bool stopped = supervise(child, no_readers, stop, options.stop_grace_ms, options.pause);
    return finish(command, child, stopped);
}

}  // namespace vc
