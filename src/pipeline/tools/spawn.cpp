#include "pipeline/tools/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vc {
namespace {

[[noreturn]] void report_and_exit(int error_fd, int error) {
    [[maybe_unused]] const auto n = ::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

// Runs in the freshly forked child. A fork of a threaded program may only make async-signal-safe
// calls until exec, so everything it needs was prepared by the parent. A failure is reported as
// its errno through `error_fd`.
[[noreturn]] void exec_child(const std::vector<char*>& argv, char* const* envp,
                             const std::vector<std::string>& paths, const SpawnActions& actions,
                             bool own_group, int group_fd, pid_t parent, int error_fd) {
    const auto fail = [error_fd](int error) { report_and_exit(error_fd, error); };
    // Nothing is delivered until the tool's own signal handling is in place: a broken pipe to
    // the group's watcher fails the start instead of killing it.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    if (own_group && ::setpgid(0, 0) != 0) {
        fail(errno);
    }
    // The group's watcher learns the group before anything can start in it.
    if (own_group && group_fd >= 0) {
        const pid_t self = ::getpid();
        if (::write(group_fd, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) {
            fail(errno);
        }
    }
    // The tool starts with default signal handling and nothing blocked, whatever the program
    // itself does with its signals (a GUI toolkit may block or ignore some).
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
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
        ::execve(path.c_str(), argv.data(), envp);
        if (errno == EACCES) {
            denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            fail(errno);
        }
    }
    report_and_exit(error_fd, denied ? EACCES : ENOENT);
}

// The words as the NULL-ended array exec takes; they stay owned by `words`.
std::vector<char*> exec_array(const std::vector<std::string>& words) {
    std::vector<char*> array;
    array.reserve(words.size() + 1);
    for (const auto& word : words) {
        array.push_back(const_cast<char*>(word.c_str()));
    }
    array.push_back(nullptr);
    return array;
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

[[noreturn]] void throw_could_not_run(int error, const std::string& program) {
    throw std::system_error(error, std::generic_category(), "Could not run '" + program + "'");
}

}  // namespace

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// fork and exec rather than posix_spawn, because the child must ask for the death signal before
// it becomes the tool.
std::optional<pid_t> spawn(const std::vector<std::string>& command, const SpawnActions& actions,
                           bool own_process_group, int group_fd) {
    if (command.empty()) {
        throw std::invalid_argument("empty command");
    }
    std::vector<char*> argv = exec_array(command);
    const std::vector<char*> envp =
        actions.environment() ? exec_array(*actions.environment()) : std::vector<char*>{};
    const std::vector<std::string> paths = candidate_paths(command.front());

    // The child reports a failed exec through this pipe; exec closes it, so an empty read means
    // the tool is running (and in its own group, when asked).
    Pipe report = make_pipe();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_could_not_run(errno, command.front());
    }
    if (pid == 0) {
        exec_child(argv, actions.environment() ? envp.data() : environ, paths, actions,
                   own_process_group, group_fd, parent, report.write_end.get());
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
    throw_could_not_run(error, command.front());
}

}  // namespace vc
