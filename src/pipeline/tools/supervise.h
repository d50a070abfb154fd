#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/tools/child_process.h"
#include "pipeline/tools/line_feed.h"
#include "pipeline/tools/pause_gate.h"
#include "pipeline/tools/unique_fd.h"

namespace vc {

// One of the child's output pipes: what arrives is appended to `sink` and, when `lines` is set,
// fed to it as well. The descriptor is closed at the end of the stream.
struct OutputReader {
    UniqueFd fd;
    std::string* sink;
    LineFeed* lines = nullptr;
};

// Waits for `child` to end while draining `readers` (none in log mode), and stops the child when
// `stop` is requested: SIGTERM, then SIGKILL after `stop_grace_ms`. Sleeps in poll on the
// child's pidfd, the pipes and an eventfd that the stop wakes; a timeout only counts a stop's
// grace, or stands in for the pidfd where the kernel gives none. Returns with the child reaped and,
// unless a helper holds a pipe open after a stop, every pipe read to its end; returns true when the
// child was stopped on request. With `pause`, the child is held stopped (SIGSTOP) while the gate is
// paused and continued when it opens; a stop continues it, so that it can end. Throws
// std::system_error when poll or eventfd fail.
bool supervise(ChildProcess& child, std::vector<OutputReader>& readers, std::stop_token stop,
               int stop_grace_ms, const PauseGate* pause = nullptr);

}  // namespace vc
