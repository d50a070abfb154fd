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
#include <utility>

namespace vc {
namespace {

bool any_open(const std::vector<OutputReader>& readers) {
    return std::any_of(readers.begin(), readers.end(), [](const auto& r) { return bool(r.fd); });
}

// Reads what one ready pipe holds into its reader; closes the pipe at its end or on an error.
void drain(OutputReader& reader) {
    // One read per turn: poll has reported the pipe ready, so this read does not block, while a
    // second one could. Anything beyond 64 KiB waits for the next turn.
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

using Clock = std::chrono::steady_clock;

// One child watched until it has ended and its output is read: what to poll, how long to wait, and
// what a stop or a pause does to it.
class Supervision {
  public:
    Supervision(ChildProcess& child, std::vector<OutputReader>& readers, std::stop_token stop,
                int stop_grace_ms, const PauseGate* pause)
        : child_(child),
          readers_(readers),
          stop_(std::move(stop)),
          stop_grace_ms_(stop_grace_ms),
          pause_(pause),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }

    // Returns whether the child was stopped.
    bool run() {
        const auto wake_up = [this] {
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
        };
        const std::stop_callback on_stop(stop_, wake_up);
        std::optional<PauseGate::Watch> pause_watch;
        if (pause_ != nullptr) {
            pause_watch.emplace(*pause_, wake_up);
        }
        follow_pause();
        while (!child_.reaped() || any_open(readers_)) {
            std::vector<pollfd> fds = poll_set();
            const int ready = ::poll(fds.data(), fds.size(), timeout_ms());
            if (ready < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (ready > 0) {
                drain_ready(fds);
            }
            if (ready == 0 && child_.reaped() && stopping_) {
                for (auto& r : readers_) {
                    r.fd.reset();
                }
            }
            if (!stopping_) {
                uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
            }
            if (!child_.reaped()) {
                child_.try_reap(false);
            }
            if (!child_.reaped()) {
                act_on_stop_or_pause();
            }
        }
        return stopping_;
    }

  private:
    // The open pipes first, then the wake-up and the child's pidfd while it runs.
    std::vector<pollfd> poll_set() {
        std::vector<pollfd> fds;
        for (const auto& r : readers_) {
            if (r.fd) {
                fds.push_back({r.fd.get(), POLLIN, 0});
            }
        }
        if (!child_.reaped()) {
            if (!stopping_) {
                fds.push_back({wake_.get(), POLLIN, 0});
            }
            if (child_.pidfd() >= 0) {
                fds.push_back({child_.pidfd(), POLLIN, 0});
            }
        }
        return fds;
    }

    int timeout_ms() const {
        // Without a pidfd the only news of the child's end is waitpid, so poll it often.
        const int idle_timeout_ms = child_.pidfd() >= 0 ? -1 : 20;
        int timeout = idle_timeout_ms;
        if (stopping_ && !killed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(kill_at_ - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
            if (idle_timeout_ms >= 0) {
                timeout = std::min(timeout, idle_timeout_ms);
            }
        }
        if (child_.reaped() && timeout < 0) {
            // Only output left to drain; a grandchild that keeps the pipe open must not hold us
            // forever after a stop.
            timeout = stopping_ ? 200 : -1;
        }
        return timeout;
    }

    void drain_ready(const std::vector<pollfd>& fds) {
        for (const pollfd& ready : fds) {
            if (ready.revents == 0) {
                continue;
            }
            for (auto& r : readers_) {
                if (r.fd && r.fd.get() == ready.fd) {
                    drain(r);
                }
            }
        }
    }

    void act_on_stop_or_pause() {
        if (!stopping_ && stop_.stop_requested()) {
            stopping_ = true;
            child_.signal(SIGTERM);
            // A stopped child only acts on the SIGTERM once continued.
            if (held_) {
                held_ = false;
                child_.signal(SIGCONT);
            }
            kill_at_ = Clock::now() + std::chrono::milliseconds(stop_grace_ms_);
        } else if (stopping_ && !killed_ && Clock::now() >= kill_at_) {
            killed_ = true;
            child_.signal(SIGKILL);
        } else {
            follow_pause();
        }
    }

    // The child is held stopped while the gate is paused, until a stop.
    void follow_pause() {
        if (pause_ != nullptr && !stopping_ && !child_.reaped() && pause_->paused() != held_) {
            held_ = !held_;
            child_.signal(held_ ? SIGSTOP : SIGCONT);
        }
    }

    ChildProcess& child_;
    std::vector<OutputReader>& readers_;
    const std::stop_token stop_;
    const int stop_grace_ms_;
    const PauseGate* const pause_;
    const UniqueFd wake_;
    bool stopping_ = false;
    bool killed_ = false;
    bool held_ = false;
    Clock::time_point kill_at_{};
};

}  // namespace

bool supervise(ChildProcess& child, std::vector<OutputReader>& readers, std::stop_token stop,
               int stop_grace_ms, const PauseGate* pause) {
    return Supervision(child, readers, std::move(stop), stop_grace_ms, pause).run();
}

}  // namespace vc
