/*
 * Launches a child process with posix_spawnp and collects its exit status and output. The
 * constructor builds argument and environment arrays and points the child's streams at files in
 * the object's temporary directory, which can be read while the child runs. Reaping in wait_for
 * sets finished_, and the destructor relies on that flag to decide whether to kill.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vc::test {

StartedProgram::StartedProgram(std::vector<std::string> command, const std::string& cwd,
                               const std::map<std::string, std::string>& changes, int stderr_fd) {
    std::vector<char*> argv;
    for (auto& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The name is the text before the first '=': "A=b=c" is looked up as "A".
        if (!changes.contains(text.substr(0, text.find('=')))) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) {
            environment.push_back(name + "=" + value);
        }
    }
    // Pointers are taken only once environment is complete, since a later push_back could move the
    // strings.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added, so the output files are opened before the
    // directory changes.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderr_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // The destructor does not run when the constructor throws, so the initial pid_ of -1 never
        // reaches kill.
        throw std::runtime_error("cannot start " + command[0]);
    }
}

StartedProgram::~StartedProgram() {
    // After reaping, the pid may belong to another process, so it must not be signalled.
    if (!finished_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string StartedProgram::err_so_far() const {
    return read_file(err_path());
}

std::string StartedProgram::out_so_far() const {
    return read_file(out_path());
}

std::optional<Finished> StartedProgram::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. Checking before the deadline gives even
    // a zero limit one look.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    finished_ = true;
    Finished finished;
    // Exit code 3 gives 3; death by SIGKILL gives -9.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    finished.out = read_file(out_path());
    // With a stderr_fd no stderr file is created, and err stays empty.
    if (std::filesystem::exists(err_path())) {
        finished.err = read_file(err_path());
    }
    return finished;
}

}  // namespace vc::test
