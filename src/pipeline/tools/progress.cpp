/*
 * Turns the key=value text of an ffmpeg progress file into a fraction done, a speed and a time
 * left. follow_progress_file() polls a ProgressWatch; each look checks that the file is no longer
 * the earlier run's, reads its tail, parses the latest values and reports a fraction only when it
 * differs from the last one shown. Missing or malformed values travel as empty optionals, while
 * read errors are thrown and end the polling with a warning.
 */
#include "pipeline/tools/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/tools/process.h"

namespace vc {
namespace {

// The piece after the first "=" of `line` (up to a second one), without white space around it.
std::string value_of(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        return {};
    }
    const auto value = line.substr(eq + 1);
    // Without a second "=" find() gives npos and substr() takes all the rest: "speed= 1.5x" gives
    // "1.5x", and "a=b=c" gives "b".
    return strip(value.substr(0, value.find('=')));
}

// The whole text must be the number: "12" parses, while "", "N/A", "12x" and a value out of range
// for Number give nothing.
template <typename Number>
std::optional<Number> parse_whole(const std::string& text) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

ProgressReport parse_progress(std::string_view text) {
    std::optional<std::string_view> last_time;
    std::optional<std::string_view> last_speed;
    // Walk the lines from the end: only the latest of each key counts.
    size_t end = text.size();
    while (end > 0 && (!last_time || !last_speed)) {
        // `end` is one past the current line. In "a\nb" it starts at 3, the break at 1 gives the
        // line "b", and `end` becomes 1; the next search finds no break, so the line is "a" and
        // the walk ends.
        size_t start = text.find_last_of("\r\n", end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = text.substr(start, end - start);
        if (!last_time && line.find("out_time_ms") != std::string_view::npos) {
            last_time = line;
        } else if (!last_speed && line.starts_with("speed=")) {
            last_speed = line;
        }
        end = start == 0 ? 0 : start - 1;
    }

    ProgressReport report;
    if (last_time) {
        report.out_time_us = parse_whole<std::int64_t>(value_of(*last_time));
    }
    if (last_speed) {
        std::string speed = value_of(*last_speed);
        if (speed.ends_with('x')) {
            speed.pop_back();
        }
        double value = 0;
        const char* speed_end = speed.data() + speed.size();
        const auto [ptr, ec] = std::from_chars(speed.data(), speed_end, value);
        // from_chars also accepts "inf" and "nan", and seconds_left() divides by the speed, so
        // only finite values above zero are kept.
        if (!speed.empty() && ec == std::errc() && ptr == speed_end && std::isfinite(value) &&
            value > 0) {
            report.speed = value;
        }
    }
    return report;
}

std::optional<std::string> read_file_tail(const std::string& path, std::size_t max_bytes) {
    // Throws on every call; the optional return type only lets it stand in a `return` or a
    // conditional expression.
    const auto fail = [&path](int error) -> std::optional<std::string> {
        throw std::system_error(error, std::generic_category(), "'" + path + "'");
    };
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT ? std::nullopt : fail(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(errno);
    }
    const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    // With max_bytes 4096, a file of 10000 bytes is read from offset 5904. Text appended after the
    // size was taken waits for the next call.
    const std::size_t offset = size > max_bytes ? size - max_bytes : 0;
    std::string tail(size - offset, '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(errno);
        }
        if (n == 0) {
            break;  // the file shrank under us: a new run has truncated it
        }
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    if (offset > 0) {
        // The first line was cut; a piece of a line could pass for another key.
        const auto line_end = tail.find_first_of("\r\n");
        // A tail without any line end is all one cut line, so nothing of it is kept. A cut that
        // falls exactly on a line start still costs that line, since the two cases look the same
        // from here.
        tail.erase(0, line_end == std::string::npos ? tail.size() : line_end + 1);
    }
    return tail;
}

std::optional<ProgressReport> read_progress_file(const std::string& path) {
    // A report block is a few hundred bytes, so the latest whole one is in the last 4 KiB.
    const auto tail = read_file_tail(path, 4096);
    // The tail begins at a line start, so the cut cannot leave half a character at the front and
    // fail this check.
    if (!tail || !is_valid_utf8(*tail)) {
        return std::nullopt;
    }
    return parse_progress(*tail);
}

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileStamp{info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(info.st_ino), info.st_size};
}

std::optional<double> progress_fraction(const ProgressReport& report,
                                        std::optional<double> duration) {
    // The negated comparison also turns away a NaN duration, which `*duration <= 0` would let
    // through.
    if (!report.out_time_us || !duration || !(*duration > 0)) {
        return std::nullopt;
    }
    // 30,000,000 microseconds are 30 seconds, which is 0.25 of a duration of 120.
    const double position = static_cast<double>(*report.out_time_us) / 1'000'000.0;
    return std::clamp(position / *duration, 0.0, 1.0);
}

std::optional<double> seconds_left(const ProgressReport& report, double duration) {
    if (!report.out_time_us || !report.speed || !(duration > 0)) {
        return std::nullopt;
    }
    const double position = static_cast<double>(*report.out_time_us) / 1'000'000.0;
    // At position 30 of 120 and speed 2, 45 seconds are left. A position past the duration gives
    // 0, not a negative time.
    return std::max(0.0, duration - position) / *report.speed;
}

std::string format_clock(double seconds) {
    // Rounding comes before the split so that it carries over: 59.6 becomes 60 and shows as
    // "1:00", not "0:60". Negative input shows as "0:00".
    const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    const long long h = total / 3600;
    const long long m = total / 60 % 60;
    const long long s = total % 60;
    // Appending, not `"0" + std::to_string(v)`: GCC 12 at -O3 takes that insert for an
    // overlapping copy and -Werror=restrict stops a Release build.
    const auto two = [](long long v) {
        std::string text = v < 10 ? "0" : "";
        text += std::to_string(v);
        return text;
    };
    return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(s)
                 : std::to_string(m) + ":" + two(s);
}

ProgressWatch::ProgressWatch(std::string path, std::optional<double> duration,
                             std::optional<FileStamp> earlier_run)
    : path_(std::move(path)), duration_(duration), earlier_run_(earlier_run) {}

std::optional<EncodeProgress> ProgressWatch::look() {
    // Once true this stays true, and the stamp is not taken again. When there was no earlier file,
    // a file still missing compares equal (both are empty), so nothing is read until one appears.
    fresh_ = fresh_ || stamp_of(path_) != earlier_run_;
    const auto report = fresh_ ? read_progress_file(path_) : std::nullopt;
    const auto fraction = report ? progress_fraction(*report, duration_) : std::nullopt;
    // shown_ starts empty, so a first fraction of 0 counts as new. Past the duration the fraction
    // stays at 1, which is told once.
    if (!fraction || fraction == shown_) {
        return std::nullopt;
    }
    shown_ = fraction;
    // A fraction exists only when both the report and the duration do, so the dereferences here
    // are valid.
    return EncodeProgress{*fraction, seconds_left(*report, *duration_), report->speed};
}

void follow_progress_file(const std::string& path, std::optional<double> duration,
                          std::optional<FileStamp> earlier_run,
                          const std::function<void(const EncodeProgress&)>& on_update,
                          std::stop_token stop, Console& console) {
    ProgressWatch watch(path, duration, earlier_run);
    while (!stop.stop_requested()) {
        // The try also covers on_update: a std::exception it throws ends the following with the
        // same warning.
        try {
            if (const auto update = watch.look()) {
                on_update(*update);
            }
        } catch (const std::exception& e) {
            console.warning(std::string("Progress monitor stopped: ") + e.what());
            return;
        }
        sleep_unless_stopped(std::chrono::milliseconds(100), stop);
    }
}

}  // namespace vc
