#include "pipeline/tools/group_watchdog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pipeline/tools/spawn.h"

namespace vc {
namespace {

// Closes every descriptor of the calling (forked) process but `keep`; async-signal-safe.
void close_all_descriptors_but(int keep) {
    const auto kept = static_cast<unsigned>(keep);
    if ((kept == 0 || ::close_range(0, kept - 1, 0) == 0) && ::close_range(kept + 1, ~0U, 0) == 0) {
        return;
    }
    // A kernel without close_range.
    struct rlimit limit {};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = 0; fd < end; ++fd) {
        if (static_cast<int>(fd) != keep) {
            ::close(static_cast<int>(fd));
        }
    }
}

// The pid the group's leader writes into `fd`; 0 when none comes, because the leader never
// started or ended before it led a group.
pid_t read_group(int fd) {
    pid_t group = 0;
    ssize_t n;
    do {
        n = ::read(fd, &group, sizeof group);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof group) ? group : 0;
}

// Runs in the forked watcher until the thread that forked it ends or it is killed. Every signal
// stays blocked, so the death signal waits, pending, while the group is not known yet.
[[noreturn]] void watch(int group_fd, pid_t parent) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    close_all_descriptors_but(group_fd);
    const bool death_signal = ::prctl(PR_SET_PDEATHSIG, SIGUSR1) == 0;
    const bool parent_alive = ::getppid() == parent;
    const pid_t group = read_group(group_fd);
    ::close(group_fd);
    if (group <= 0) {
        // No group was made: whoever would have led it found the program gone, or never ran.
        ::_exit(0);
    }
    if (death_signal && parent_alive) {
        sigset_t death;
        sigemptyset(&death);
        sigaddset(&death, SIGUSR1);
        int sig = 0;
        while (::sigwait(&death, &sig) != 0) {
        }
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
}

}  // namespace

GroupWatchdog::GroupWatchdog() {
    Pipe pipe = make_pipe();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        watch(pipe.read_end.get(), parent);
    }
    group_fd_ = std::move(pipe.write_end);
}

void GroupWatchdog::end() {
    group_fd_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

}  // namespace vc
