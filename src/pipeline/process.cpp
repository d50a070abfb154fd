#include "pipeline/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "pipeline/text.h"
#include "pipeline/unique_fd.h"

namespace vc {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Helpers a tool starts into its group (yt-dlp runs ffmpeg) do not inherit the tool's death
// signal, so a group of its own gets a small watcher process: it takes the death signal instead
// and kills the whole group. It is ended once the tool has been reaped.
class GroupWatchdog {
  public:
    GroupWatchdog() = default;
    explicit GroupWatchdog(pid_t group) {
        sigset_t death;
        sigemptyset(&death);
        sigaddset(&death, SIGUSR1);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw_errno(errno, "fork");
        }
        if (pid_ == 0) {
            ::sigprocmask(SIG_SETMASK, &death, nullptr);
            if (::prctl(PR_SET_PDEATHSIG, SIGUSR1) == 0 && ::getppid() == parent) {
                int sig = 0;
                while (::sigwait(&death, &sig) != 0) {
                }
            }
            ::kill(-group, SIGKILL);
            ::_exit(0);
        }
    }
    GroupWatchdog(const GroupWatchdog&) = delete;
    GroupWatchdog& operator=(const GroupWatchdog&) = delete;
    ~GroupWatchdog() { end(); }

    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// The spawned child until it has been reaped. Whatever path leaves the runner early (an exception
// while reading, say), the child is killed and reaped here, so it never outlives the call.
class Child {
  public:
    Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (own_group) {
            try {
                watchdog_.emplace(pid);
            } catch (...) {
                signal(SIGKILL);
                wait();
                throw;
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            signal(SIGKILL);
            wait();
        }
    }

    // -1 when the kernel cannot give one; then the caller polls with a timeout instead.
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    void signal(int sig) const {
        if (!reaped_) {
            ::kill(own_group_ ? -pid_ : pid_, sig);
        }
    }

    // Reaps the child if it has ended. With `block`, waits until it has.
    bool try_reap(bool block) {
        if (reaped_) {
            return true;
        }
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            // Helpers it started into its group go with it.
            if (own_group_) {
                ::kill(-pid_, SIGKILL);
            }
            if (watchdog_) {
                watchdog_->end();
            }
        }
        return reaped_;
    }
    void wait() { try_reap(true); }

  private:
    pid_t pid_;
    bool own_group_;
    UniqueFd pidfd_;
    std::optional<GroupWatchdog> watchdog_;
    bool reaped_ = false;
    int status_ = 0;
};

// Where the child's standard streams go: (from, to) pairs applied in order with dup2.
class SpawnActions {
  public:
    void dup2(int from, int to) { moves_.push_back({from, to}); }
    const std::vector<std::pair<int, int>>& moves() const { return moves_; }

  private:
    std::vector<std::pair<int, int>> moves_;
};

[[noreturn]] void report_and_exit(int error_fd, int error) {
    [[maybe_unused]] const auto n = ::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

// Runs in the freshly forked child. A fork of a threaded program may only make async-signal-safe
// calls until exec, so everything it needs was prepared by the parent. A failure is reported as
// its errno through `error_fd`.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const std::vector<std::string>& paths,
                             const SpawnActions& actions, bool own_group, pid_t parent,
                             int error_fd) {
    const auto fail = [error_fd](int error) { report_and_exit(error_fd, error); };
    // The tool starts with default signal handling and nothing blocked, whatever the program
    // itself does with its signals (a GUI toolkit may block or ignore some).
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (own_group && ::setpgid(0, 0) != 0) {
        fail(errno);
    }
    // A tool never outlives the program, even one killed with SIGKILL. The signal comes when the
    // thread that forked ends; that thread waits for the tool.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail(errno);
    }
    if (::getppid() != parent) {
        ::_exit(127);
    }
    for (const auto& [from, to] : actions.moves()) {
        // dup2 onto itself leaves close-on-exec set.
        if (from == to ? ::fcntl(to, F_SETFD, 0) < 0 : ::dup2(from, to) < 0) {
            fail(errno);
        }
    }
    // Like execvp: a candidate that is missing or may not be run lets the search go on.
    bool denied = false;
    for (const auto& path : paths) {
        ::execv(path.c_str(), argv.data());
        if (errno == EACCES) {
            denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            fail(errno);
        }
    }
    report_and_exit(error_fd, denied ? EACCES : ENOENT);
}

// The places execvp would try for `program`, in its order.
std::vector<std::string> candidate_paths(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    if (program.empty()) {
        return {};
    }
    const char* env = std::getenv("PATH");
    const std::string search = env ? env : "/bin:/usr/bin";
    std::vector<std::string> paths;
    size_t begin = 0;
    while (true) {
        const size_t end = search.find(':', begin);
        std::string dir = search.substr(begin, end == std::string::npos ? end : end - begin);
        paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return paths;
}

// Starts the tool. Returns std::nullopt when the program does not exist; throws on any other
// failure to start it. fork and exec rather than posix_spawn, because the child must ask for the
// death signal before it becomes the tool.
std::optional<pid_t> spawn(const std::vector<std::string>& command, const SpawnActions& actions,
                           const RunOptions& options) {
    if (command.empty()) {
        throw std::invalid_argument("empty command");
    }
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const std::vector<std::string> paths = candidate_paths(command.front());

    // The child reports a failed exec through this pipe; exec closes it, so an empty read means
    // the tool is running (and in its own group, when asked).
    Pipe report = make_pipe();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_errno(errno, "Could not run '" + command.front() + "'");
    }
    if (pid == 0) {
        exec_child(argv, paths, actions, options.own_process_group, parent, report.write_end.get());
    }
    report.write_end.reset();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report.read_end.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return pid;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (error == ENOENT || error == ENOTDIR) {
        return std::nullopt;
    }
    throw_errno(error, "Could not run '" + command.front() + "'");
}

// Cuts a stream into lines as it arrives, whatever the size of the pieces: a line may end in one
// read and its CRLF be split across two.
class LineFeed {
  public:
    explicit LineFeed(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}

    void take(std::string_view data) {
        for (const char c : data) {
            if (c == '\n' && after_cr_) {
                after_cr_ = false;
                continue;
            }
            after_cr_ = c == '\r';
            if (c == '\n' || c == '\r') {
                on_line_(pending_);
                pending_.clear();
            } else {
                pending_ += c;
            }
        }
    }
    void finish() {
        if (!pending_.empty()) {
            on_line_(pending_);
            pending_.clear();
        }
    }

  private:
    const std::function<void(std::string_view)>& on_line_;
    std::string pending_;
    bool after_cr_ = false;
};

struct Reader {
    UniqueFd fd;
    std::string* sink;
    LineFeed* lines = nullptr;
};

// Waits for the child to end while draining the capture pipes, if any, and stopping the child
// when `stop` is requested. Returns true when the child was stopped on request.
bool supervise(Child& child, std::vector<Reader>& readers, std::stop_token stop,
               const RunOptions& options) {
    const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        throw_errno(errno, "eventfd");
    }
    const std::stop_callback on_stop(stop, [&wake] {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    });

    using clock = std::chrono::steady_clock;
    bool stopping = false;
    bool killed = false;
    clock::time_point kill_at{};

    // Without a pidfd the only news of the child's end is waitpid, so poll it often.
    const int idle_timeout_ms = child.pidfd() >= 0 ? -1 : 20;

    auto open_readers = [&readers] {
        for (const auto& r : readers) {
            if (r.fd) {
                return true;
            }
        }
        return false;
    };

    while (!child.reaped() || open_readers()) {
        std::vector<pollfd> fds;
        for (const auto& r : readers) {
            if (r.fd) {
                fds.push_back({r.fd.get(), POLLIN, 0});
            }
        }
        const size_t first_control = fds.size();
        if (!child.reaped()) {
            if (!stopping) {
                fds.push_back({wake.get(), POLLIN, 0});
            }
            if (child.pidfd() >= 0) {
                fds.push_back({child.pidfd(), POLLIN, 0});
            }
        }

        int timeout_ms = idle_timeout_ms;
        if (stopping && !killed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - clock::now());
            timeout_ms = static_cast<int>(std::max<long long>(0, left.count()));
            if (idle_timeout_ms >= 0) {
                timeout_ms = std::min(timeout_ms, idle_timeout_ms);
            }
        }
        if (child.reaped() && timeout_ms < 0) {
            // Only output left to drain; a grandchild that keeps the pipe open must not hold us
            // forever after a stop.
            timeout_ms = stopping ? 200 : -1;
        }

        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            throw_errno(errno, "poll");
        }

        for (size_t i = 0; i < first_control && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            for (auto& r : readers) {
                if (r.fd.get() != fds[i].fd) {
                    continue;
                }
                char buffer[65536];
                const ssize_t n = ::read(r.fd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    r.sink->append(buffer, static_cast<size_t>(n));
                    if (r.lines) {
                        r.lines->take({buffer, static_cast<size_t>(n)});
                    }
                } else if (n == 0 || errno != EINTR) {
                    r.fd.reset();
                }
            }
        }

        if (ready == 0 && child.reaped() && stopping) {
            for (auto& r : readers) {
                r.fd.reset();
            }
        }

        if (!child.reaped()) {
            child.try_reap(false);
        }
        if (child.reaped()) {
            continue;
        }

        if (!stopping && stop.stop_requested()) {
            stopping = true;
            child.signal(SIGTERM);
            kill_at = clock::now() + std::chrono::milliseconds(options.stop_grace_ms);
        } else if (stopping && !killed && clock::now() >= kill_at) {
            killed = true;
            child.signal(SIGKILL);
        }
    }
    return stopping;
}

ToolResult finish(const std::vector<std::string>& command, const Child& child, bool stopped) {
    ToolResult result;
    result.command = command;
    result.stopped = stopped;
    const int status = child.status();
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.outcome = result.exit_status == 0 ? Outcome::succeeded : Outcome::failed;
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
    woken.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
}

std::string join_command(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& word : command) {
        if (!line.empty()) {
            line += ' ';
        }
        const bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\") == std::string::npos;
        line += plain ? word : '"' + word + '"';
    }
    return line;
}

std::string ToolResult::description() const {
    const std::string what = "Command '" + join_command(command) + "'";
    if (signal) {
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

    const auto pid = spawn(command, actions, options);
    if (!pid) {
        ToolResult result;
        result.command = command;
        return result;
    }
    Child child(*pid, options.own_process_group);
    out.write_end.reset();
    err.write_end.reset();

    std::string raw_out;
    std::string raw_err;
    std::optional<LineFeed> out_lines;
    if (options.on_stdout_line) {
        out_lines.emplace(options.on_stdout_line);
    }
    std::vector<Reader> readers;
    readers.push_back({std::move(out.read_end), &raw_out, out_lines ? &*out_lines : nullptr});
    readers.push_back({std::move(err.read_end), &raw_err});
    const bool stopped = supervise(child, readers, stop, options);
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

    const auto pid = spawn(command, actions, options);
    if (!pid) {
        ToolResult result;
        result.command = command;
        return result;
    }
    Child child(*pid, options.own_process_group);
    std::vector<Reader> no_readers;
    const bool stopped = supervise(child, no_readers, stop, options);
    return finish(command, child, stopped);
}

}  // namespace vc
