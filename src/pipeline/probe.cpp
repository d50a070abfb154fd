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

constexpr const char* FFPROBE_NOT_FOUND =
    "Error: ffprobe not found. Please ensure FFmpeg is installed and in your PATH.";

std::string not_found_description(const std::string& program) {
    return "[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT) + ": '" + program +
           "'";
}

}  // namespace

std::optional<nlohmann::json> get_video_info(const std::string& file_path, std::stop_token stop,
                                             std::ostream& console) {
    const auto result = run_captured(
        stream_query("v:0", "codec_name,width,height,avg_frame_rate,duration_ts,bit_rate,pix_fmt",
                     file_path),
        stop);
    if (result.outcome == Outcome::not_found) {
        console << FFPROBE_NOT_FOUND << std::endl;
        return std::nullopt;
    }
    require_text(result);
    const std::string errors = filtered_error_text(result.err);
    if (result.outcome == Outcome::failed) {
        console << "Error running ffprobe: " << result.description() << std::endl;
    }
    if (!errors.empty()) {
        console << "ffprobe Stderr: " << errors << std::endl;
    }
    if (result.outcome == Outcome::failed) {
        return std::nullopt;
    }
    return nlohmann::json::parse(result.out);
}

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

std::pair<StreamInfo, StreamInfo> probe_streams(const std::string& input, std::stop_token stop) {
    std::ostringstream audio_lines;
    auto audio =
        std::async(std::launch::async, [&] { return get_audio_info(input, stop, audio_lines); });
    StreamInfo video;
    try {
        video = get_video_info(input, stop);
    } catch (...) {
        audio.wait();
        throw;
    }
    audio.wait();
    std::cerr << audio_lines.str() << std::flush;
    return {std::move(video), audio.get()};
}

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

std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop) {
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
        failure = "could not convert string to float: '" + strip(result.out) + "'";
    }
    std::cerr << "Error getting video duration: " << failure << std::endl;
    return std::nullopt;
}

}  // namespace vc
