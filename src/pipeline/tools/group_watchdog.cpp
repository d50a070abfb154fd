#include "pipeline/tools/group_watchdog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vc {
namespace {

// Closes every descriptor of the calling (forked) process; async-signal-safe.
void close_all_descriptors() {
    if (::close_range(0, ~0U, 0) == 0) {
        return;
    }
    // A kernel without close_range.
    struct rlimit limit {};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = 0; fd < end; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// Runs in the forked watcher until the thread that forked it ends or it is killed.
[[noreturn]] void watch(pid_t group, pid_t parent) {
    sigset_t death;
    sigemptyset(&death);
    sigaddset(&death, SIGUSR1);
    ::sigprocmask(SIG_SETMASK, &death, nullptr);
    close_all_descriptors();
    if (::prctl(PR_SET_PDEATHSIG, SIGUSR1) == 0 && ::getppid() == parent) {
        int sig = 0;
        while (::sigwait(&death, &sig) != 0) {
        }
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
}

}  // namespace

GroupWatchdog::GroupWatchdog(pid_t group) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        watch(group, parent);
    }
}

void GroupWatchdog::end() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

}  // namespace vc
