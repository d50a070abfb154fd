/*
 * Asks ffprobe about a file and turns its answers into JSON or a number of seconds. Each question
 * is a separate ffprobe run through run_captured; a missing program or a failed run becomes a line
 * on the given console and an empty result. probe_source runs the questions side by side, the
 * video's on the calling thread, and gives each its own buffer, so that their lines never mix. It
 * prints those buffers before it lets an exception out.
 */
#include "pipeline/probe.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "pipeline/config.h"
#include "pipeline/naming.h"
#include "pipeline/process.h"
#include "pipeline/text.h"

namespace vc {
namespace {

// ffprobe may print chatter from hardware-decoder probing on some boards; it is noise to users.
std::string filtered_error_text(const std::string& err) {
    // The newline goes before each kept line but the first, so text that is all noise comes back
    // empty and callers can take that as no errors. `first` is a flag because a kept line may
    // itself be empty.
    std::string kept;
    bool first = true;
    for (const auto& line : split_lines(err)) {
        if (line.find("mpp_soc") != std::string::npos ||
            line.find("mpp_platform") != std::string::npos) {
            continue;
        }
        if (!first) {
            kept += '\n';
        }
        kept += line;
        first = false;
    }
    return kept;
}

std::vector<std::string> stream_query(const std::string& selector, const std::string& fields,
                                      const std::string& file_path) {
    return {config::FFPROBE_PATH, "-v",  "error", "-select_streams",      selector, "-show_entries",
            "stream=" + fields,   "-of", "json",  as_tool_path(file_path)};
}

constexpr const char* FFPROBE_MISSING =
    "ffprobe not found. Please ensure FFmpeg is installed and in your PATH.";
const std::string FFPROBE_NOT_FOUND = std::string("Error: ") + FFPROBE_MISSING;

// For a program "x" on Linux this reads "[Errno 2] No such file or directory: 'x'".
std::string not_found_description(const std::string& program) {
    return "[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT) + ": '" + program +
           "'";
}

// The last line of ffprobe's error text, with the file named: ffprobe usually starts its line with
// the path already.
std::string explanation_of(const ToolResult& result, const std::string& errors,
                           const std::string& file_path) {
    // `errors` has been filtered already, so decoder chatter cannot pass for the explanation. With
    // nothing left, the command's exit status or signal has to serve.
    const auto lines = split_lines(errors);
    if (lines.empty()) {
        return "'" + file_path + "': " + result.description();
    }
    const std::string line = strip(lines.back());
    return line.find(file_path) != std::string::npos ? line : "'" + file_path + "': " + line;
}

// `problem` is written just where nothing is returned, and holds the reason without the console's
// "Error" prefix. A run that succeeds may still print what ffprobe wrote to stderr.
std::optional<nlohmann::json> video_probe(const std::string& file_path, std::stop_token stop,
                                          std::ostream& console, std::string& problem) {
    const auto result = run_captured(
        stream_query("v:0", "codec_name,width,height,avg_frame_rate,duration_ts,bit_rate,pix_fmt",
                     file_path),
        stop);
    if (result.outcome == Outcome::not_found) {
        console << FFPROBE_NOT_FOUND << std::endl;
        problem = FFPROBE_MISSING;
        return std::nullopt;
    }
    // Throws unless both outputs are valid UTF-8, so it comes before the text is split, printed or
    // parsed.
    require_text(result);
    const std::string errors = filtered_error_text(result.err);
    if (result.outcome == Outcome::failed) {
        console << "Error running ffprobe: " << result.description() << std::endl;
    }
    if (!errors.empty()) {
        console << "ffprobe Stderr: " << errors << std::endl;
    }
    if (result.outcome == Outcome::failed) {
        problem = explanation_of(result, errors, file_path);
        return std::nullopt;
    }
    // Throws when a successful run did not print JSON; that is not turned into an empty result.
    return nlohmann::json::parse(result.out);
}

}  // namespace

std::optional<nlohmann::json> get_video_info(const std::string& file_path, std::stop_token stop,
                                             std::ostream& console) {
    std::string problem;
    return video_probe(file_path, std::move(stop), console, problem);
}

// Differs from the video probe in its messages: stderr is printed unfiltered, and only when the
// run failed.
std::optional<nlohmann::json> get_audio_info(const std::string& file_path, std::stop_token stop,
                                             std::ostream& console) {
    const auto result = run_captured(
        stream_query("a:0", "codec_name,sample_rate,channels,bit_rate", file_path), stop);
    if (result.outcome == Outcome::not_found) {
        console << FFPROBE_NOT_FOUND << std::endl;
        return std::nullopt;
    }
    require_text(result);
    if (result.outcome == Outcome::failed) {
        console << "Error running ffprobe: " << result.description() << '\n'
                << "Stderr: " << result.err << std::endl;
        return std::nullopt;
    }
    return nlohmann::json::parse(result.out);
}

// The tasks hold references to the arguments and the line buffers. The buffers are declared before
// the futures, so on any early exit the futures, which wait for their tasks when destroyed, go
// first.
SourceInfo probe_source(const std::string& file_path, bool with_duration, std::stop_token stop) {
    std::ostringstream duration_lines;
    std::ostringstream audio_lines;
    std::future<std::optional<double>> duration;
    if (with_duration) {
        // The explicit policy forces a thread; the default one may put the work off until it is
        // waited for, and the probes would run in turn.
        duration = std::async(std::launch::async,
                              [&] { return get_video_duration(file_path, stop, duration_lines); });
    }
    auto audio = std::async(std::launch::async,
                            [&] { return get_audio_info(file_path, stop, audio_lines); });
    SourceInfo info;
    std::ostringstream video_lines;
    std::exception_ptr video_error;
    // The exception is held back so that the other probes can finish and have their lines printed
    // first.
    try {
        info.video = video_probe(file_path, stop, video_lines, info.video_problem);
    } catch (...) {
        video_error = std::current_exception();
    }
    // wait() does not throw what the task threw, unlike get(). The future is not valid when no
    // duration was asked for, and waiting on it then would be undefined.
    if (duration.valid()) {
        duration.wait();
    }
    audio.wait();
    // Both tasks must have ended by now, since they write to these buffers.
    std::cerr << duration_lines.str() << video_lines.str() << audio_lines.str() << std::flush;
    // Failures surface in the order of the lines: if duration and video both threw, the duration's
    // exception is the one the caller sees.
    if (duration.valid()) {
        info.duration = duration.get();
    }
    if (video_error) {
        std::rethrow_exception(video_error);
    }
    info.audio = audio.get();
    return info;
}

// Without the duration probe, and `video_problem` is dropped: a caller that needs the reason uses
// probe_source.
std::pair<StreamInfo, StreamInfo> probe_streams(const std::string& file_path,
                                                std::stop_token stop) {
    SourceInfo info = probe_source(file_path, false, std::move(stop));
    return {std::move(info.video), std::move(info.audio)};
}

// The whole text must be one number: "12.5\n" gives 12.5, but "12.5s" and "N/A" give nothing.
// from_chars also reads "inf" and "nan", hence the finite check. Negative values pass, so callers
// that need a positive one test for it.
std::optional<double> parse_duration(const std::string& text) {
    const std::string number = strip(text);
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, value);
    if (number.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Output that is not UTF-8 counts as an ordinary failure here, where the stream probes throw. The
// tests run in order, so the text is parsed only after a successful run.
std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop,
                                         std::ostream& console) {
    const auto result =
        run_captured({config::FFPROBE_PATH, "-v", "error", "-show_entries", "format=duration",
                      "-of", "default=noprint_wrappers=1:nokey=1", as_tool_path(file_path)},
                     stop);
    std::string failure;
    if (result.outcome == Outcome::not_found) {
        failure = not_found_description(config::FFPROBE_PATH);
    } else if (result.outcome == Outcome::failed) {
        failure = result.description();
    } else if (!is_valid_utf8(result.out)) {
        failure = "the output of '" + join_command(result.command) + "' is not valid UTF-8 text";
    } else if (const auto duration = parse_duration(result.out)) {
        return duration;
    } else {
        // Reached for a container without a known duration, for which ffprobe prints "N/A".
        failure = "could not convert string to float: '" + strip(result.out) + "'";
    }
    console << "Error getting video duration: " << failure << std::endl;
    return std::nullopt;
}

}  // namespace vc
