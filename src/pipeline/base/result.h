#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vc {

// A failure for want of space on the disk the work writes to.
struct SpaceShortage {
    // About how many bytes the work needs free there; 0 when not known (the disk filled up
    // during the work).
    std::uintmax_t needed = 0;
};

// What kind of failure it was, for a caller that decides by it (waits for space, tells a stop from
// a failure, says what to install) rather than by the words of its reason.
enum class FailureKind {
    other,            // none of these: the reason says what
    no_space,         // the disk the work writes to is too full (Failure::space says how much)
    stopped,          // stopped on request
    source_changed,   // the source changed or went away during the work
    tool_missing,     // ffmpeg, ffprobe or yt-dlp is not there to run
    damaged,          // the source's content is damaged
    download_failed,  // the web address could not be downloaded
    unreadable,       // the source cannot be read as a video or sound
};

// The kind's word, as the command line's --json lines give it: "no_space", "stopped",
// "source_changed", "tool_missing", "damaged", "download_failed", "unreadable", "other".
constexpr const char* failure_kind_word(FailureKind kind) {
    switch (kind) {
        case FailureKind::no_space:
            return "no_space";
        case FailureKind::stopped:
            return "stopped";
        case FailureKind::source_changed:
            return "source_changed";
        case FailureKind::tool_missing:
            return "tool_missing";
        case FailureKind::damaged:
            return "damaged";
        case FailureKind::download_failed:
            return "download_failed";
        case FailureKind::unreadable:
            return "unreadable";
        case FailureKind::other:
            break;
    }
    return "other";
}

// Why an operation failed, in one sentence a user can act on: it names the file or address and
// quotes the tool's own explanation where there is one; and its kind.
struct Failure {
    Failure() = default;
    // A failure of another kind, or for want of space when `shortage` is given.
    Failure(std::string why, std::optional<SpaceShortage> shortage = std::nullopt)  // NOLINT
        : reason(std::move(why)),
          space(shortage),
          kind(shortage ? FailureKind::no_space : FailureKind::other) {}
    Failure(std::string why, FailureKind what) : reason(std::move(why)), kind(what) {}

    std::string reason;
    // Set when the operation failed for want of disk space (kind no_space): how much it needs.
    std::optional<SpaceShortage> space = std::nullopt;
    FailureKind kind = FailureKind::other;
};

// The value of an operation that worked, or the Failure of one that did not. It converts to bool
// (`if (result)`), so that a caller reads it like a success flag.
template <typename T>
class Result {
  public:
    Result(T value) : state_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
    Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return std::holds_alternative<T>(state_); }
    // As std::optional spells it, so that code written for either reads both.
    bool has_value() const { return ok(); }
    operator bool() const { return ok(); }  // NOLINT(google-explicit-constructor)

    // The value; only on success.
    const T& value() const { return std::get<T>(state_); }
    T& value() { return std::get<T>(state_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }

    // The reason; empty on success.
    const std::string& reason() const {
        static const std::string none;
        return ok() ? none : std::get<Failure>(state_).reason;
    }
    // The failure; only on failure.
    const Failure& failure() const { return std::get<Failure>(state_); }

  private:
    std::variant<T, Failure> state_;
};

}  // namespace vc
