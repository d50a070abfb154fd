#include "pipeline/tools/supervise.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

namespace vc {
namespace {

bool any_open(const std::vector<OutputReader>& readers) {
    return std::any_of(readers.begin(), readers.end(), [](const auto& r) { return bool(r.fd); });
}

// Reads what one ready pipe holds into its reader; closes the pipe at its end or on an error.
void drain(OutputReader& reader) {
    char buffer[65536];
    const ssize_t n = ::read(reader.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        reader.sink->append(buffer, static_cast<size_t>(n));
        if (reader.lines) {
            reader.lines->take({buffer, static_cast<size_t>(n)});
        }
    } else if (n == 0 || errno != EINTR) {
        reader.fd.reset();
    }
}

}  // namespace

bool supervise(ChildProcess& child, std::vector<OutputReader>& readers, std::stop_token stop,
               int stop_grace_ms, const PauseGate* pause) {
    const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    const auto wake_up = [&wake] {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    };
    const std::stop_callback on_stop(stop, wake_up);
    std::optional<PauseGate::Watch> pause_watch;
    if (pause != nullptr) {
        pause_watch.emplace(*pause, wake_up);
    }

    using clock = std::chrono::steady_clock;
    bool stopping = false;
    bool killed = false;
    clock::time_point kill_at{};

    // Without a pidfd the only news of the child's end is waitpid, so poll it often.
    const int idle_timeout_ms = child.pidfd() >= 0 ? -1 : 20;

    // Whether the child is held stopped for the pause; it follows the gate until a stop.
    bool held = false;
    const auto follow_pause = [&] {
        if (pause != nullptr && !stopping && !child.reaped() && pause->paused() != held) {
            held = !held;
            child.signal(held ? SIGSTOP : SIGCONT);
        }
    };
    follow_pause();

    while (!child.reaped() || any_open(readers)) {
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
            throw std::system_error(errno, std::generic_category(), "poll");
        }

        for (size_t i = 0; i < first_control && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            for (auto& r : readers) {
                if (r.fd.get() == fds[i].fd) {
                    drain(r);
                }
            }
        }

        if (ready == 0 && child.reaped() && stopping) {
            for (auto& r : readers) {
                r.fd.reset();
            }
        }

        if (!stopping) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake.get(), &count, sizeof count);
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
            // A stopped child only acts on the SIGTERM once continued.
            if (held) {
                held = false;
                child.signal(SIGCONT);
            }
            kill_at = clock::now() + std::chrono::milliseconds(stop_grace_ms);
        } else if (stopping && !killed && clock::now() >= kill_at) {
            killed = true;
            child.signal(SIGKILL);
        } else {
            follow_pause();
        }
    }
    return stopping;
}

}  // namespace vc
