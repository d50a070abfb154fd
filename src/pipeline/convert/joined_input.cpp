/*
 * Presents the parts of one recording to ffmpeg as a single input, by one of two routes that open
 * chooses. If all parts are transport streams, a thread writes their bytes into a pipe; otherwise
 * each part is probed for its picture length and named in a concat list on disk. The caller builds
 * its ffmpeg command from arguments and child_descriptor, and calls finish once ffmpeg has ended
 * to learn whether the feed was cut short. State sits on the heap because the thread keeps a
 * reference to it while ownership moves from open into the JoinedInput.
 */
#include "pipeline/convert/joined_input.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "pipeline/base/config.h"
#include "pipeline/base/folders.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/media/source_file.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/spawn.h"
#include "pipeline/tools/tool_commands.h"

namespace vc {
namespace {

// Writes all of `size` bytes; the errno of a failure, else 0.
int write_all(int fd, const char* data, std::size_t size) {
    // write may take only part of the range: if 4 of 10 bytes go in, data moves on by 4 and the
    // loop runs again for the other 6.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// "1.001000": digits with at most one point, nothing that could start another directive.
bool is_seconds(const std::string& text) {
    // "1.5" and ".5" pass; "N/A", "-1", "1e3" and "1.2.3" do not.
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
           std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
}

// The length of the picture of `part` as ffprobe writes it ("1.000000"), or "" when unknown.
std::string picture_duration(const std::string& part, std::stop_token stop) {
    const ToolResult result =
        run_captured(ffprobe_command({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=duration", "-of", "csv=p=0"},
                                     as_tool_path(part)),
                     std::move(stop));
    // A failed probe does not fail the join: the part merely goes into the list without a duration
    // line.
    if (result.outcome != ToolExit::succeeded) {
        return {};
    }
    const std::string text = strip(result.out);
    // ffprobe prints "N/A" for a stream without a known duration, which must not reach the list.
    return is_seconds(text) ? text : std::string();
}

}  // namespace

struct JoinedInput::State {
    std::vector<std::string> arguments;
    // Stays empty on the pipe route, which is how the destructor knows there is no folder to
    // remove.
    std::filesystem::path list_folder;
    UniqueFd read_end;
    // Written by the feeding thread without a lock, so it may be read only after that thread is
    // joined.
    std::optional<std::string> feed_problem;
    // Declared last so that it is destroyed, and thereby joined, before the members its thread
    // uses.
    std::jthread feeder;
};

bool joins_by_bytes(const std::vector<std::string>& parts) {
    // all_of holds for an empty list, hence the separate test. One part of another format sends
    // the whole recording to the concat list.
    return !parts.empty() && std::all_of(parts.begin(), parts.end(), is_transport_stream);
}

Result<std::string> concat_list_text(const std::vector<std::string>& parts,
                                     const std::vector<std::string>& durations) {
    std::string text = "ffconcat version 1.0\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.find_first_of("\n\r") != std::string::npos) {
            return Failure{"Cannot join '" + part +
                           "' with the rest of its recording: its name holds a line break."};
        }
        std::string escaped;
        for (const char c : std::filesystem::absolute(part).lexically_normal().string()) {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added, and the quoting opened again: it's becomes it'\''s.
            if (c == '\'') {
                escaped += "'\\''";
            } else {
                escaped += c;
            }
        }
        text += "file 'file:" + escaped + "'\n";
        // The list of durations may be shorter than the parts, or empty. A duration line applies
        // to the file line before it, so this order matters.
        if (i < durations.size() && is_seconds(durations[i])) {
            text += "duration " + durations[i] + "\n";
        }
    }
    return text;
}

// Feeds the parts' bytes into `write_end` one after the other until all are in, the reader has
// gone, or a stop is asked for. The reason when a part could not be read whole.
static std::optional<std::string> feed_parts(const std::vector<std::string>& parts,
                                             UniqueFd write_end, std::stop_token own_stop,
                                             std::stop_token run_stop) {
    // A write to a pipe whose reader has gone must fail with EPIPE, not end the program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // This changes the mask of the calling thread only; the rest of the program keeps its own
    // handling of SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::vector<char> buffer(1 << 20);
    for (const auto& part : parts) {
        // Not held up by a FIFO put in place of a part since its probe: it reads as empty.
        const UniqueFd file(::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!file) {
            // Leaving early closes write_end, which ffmpeg sees as an ordinary end of input. Only
            // the returned reason tells a cut feed from a whole one.
            return "Cannot read '" + part + "': " + std::strerror(errno) + ".";
        }
        while (true) {
            // own_stop is requested by finish, run_stop by the caller of open. Neither wakes a
            // write blocked on a full pipe; closing the read end does.
            if (own_stop.stop_requested() || run_stop.stop_requested()) {
                return "Conversion stopped.";
            }
            const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return "Cannot read '" + part + "': " + std::strerror(errno) + ".";
            }
            if (got == 0) {
                break;
            }
            if (const int error =
                    write_all(write_end.get(), buffer.data(), static_cast<std::size_t>(got));
                error != 0) {
                return "ffmpeg stopped reading the recording in '" + part +
                       "': " + std::strerror(error) + ".";
            }
        }
    }
    return std::nullopt;
}

JoinedInput::JoinedInput(std::unique_ptr<State> state) : state_(std::move(state)) {}

JoinedInput::~JoinedInput() {
    // The thread must have ended before the state goes. A second call after the caller's own is
    // harmless, as the thread is then no longer joinable.
    finish();
    if (!state_->list_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(state_->list_folder, ec);
    }
}

Result<std::unique_ptr<JoinedInput>> JoinedInput::open(const std::vector<std::string>& parts,
                                                       std::stop_token stop) {
    auto state = std::make_unique<State>();
    if (joins_by_bytes(parts)) {
        Pipe pipe;
        try {
            pipe = make_pipe();
        } catch (const std::system_error& e) {
            return Failure{std::string("Cannot join the recording's parts: ") + e.what() + "."};
        }
        state->read_end = std::move(pipe.read_end);
        // Refers to the State itself, not to the pointer, so it stays valid when state is moved
        // into the JoinedInput below.
        State& shared = *state;
        // The thread gets its own copy of parts and owns the write end. It starts at once and
        // blocks when the pipe is full until ffmpeg reads.
        state->feeder = std::jthread([&shared, parts, write_end = std::move(pipe.write_end),
                                      stop](std::stop_token own_stop) mutable {
            shared.feed_problem = feed_parts(parts, std::move(write_end), own_stop, stop);
        });
        state->arguments = ffmpeg_input("pipe:3", {"-f", "mpegts"});
        return std::unique_ptr<JoinedInput>(new JoinedInput(std::move(state)));
    }
    std::vector<std::string> durations;
    for (const auto& part : parts) {
        // An unknown length is still added as "", so that durations[i] belongs to parts[i].
        durations.push_back(picture_duration(part, stop));
    }
    auto text = concat_list_text(parts, durations);
    if (!text) {
        return Failure{text.reason()};
    }
    try {
        state->list_folder = make_private_folder(temporary_folder(), "video-converter-join-");
    } catch (const std::system_error& e) {
        return Failure{"Cannot make a folder for the list of the recording's parts: " +
                       std::string(std::strerror(e.code().value())) + "."};
    }
    std::error_code ec;
    const std::string list = (state->list_folder / "parts.ffconcat").string();
    std::ofstream out(list, std::ios::binary);
    out << *text;
    // Closing flushes the buffered text, so a full disk shows up in the test that follows.
    out.close();
    if (!out) {
        // No JoinedInput exists yet whose destructor would remove the folder.
        std::filesystem::remove_all(state->list_folder, ec);
        return Failure{"Cannot write the list of the recording's parts '" + list + "'."};
    }
    // Without "-safe 0" the concat demuxer refuses the absolute paths in the list.
    state->arguments = ffmpeg_input(as_tool_path(list), {"-f", "concat", "-safe", "0"});
    return std::unique_ptr<JoinedInput>(new JoinedInput(std::move(state)));
}

const std::vector<std::string>& JoinedInput::arguments() const {
    return state_->arguments;
}

std::optional<int> JoinedInput::child_descriptor() const {
    if (!state_->read_end) {
        return std::nullopt;
    }
    // The descriptor stays owned here and is valid only until finish.
    return state_->read_end.get();
}

std::optional<std::string> JoinedInput::finish() {
    // With the read end gone a feeder blocked on a full pipe gets EPIPE and ends.
    state_->read_end.reset();
    // Not joinable for the concat list, which has no thread, nor on a repeated call, which returns
    // the same result again.
    if (state_->feeder.joinable()) {
        state_->feeder.request_stop();
        state_->feeder.join();
    }
    return state_->feed_problem;
}

}  // namespace vc
