#include "pipeline/convert/ffmpeg_log.h"

#include <cmath>
#include <optional>
#include <regex>
#include <vector>

#include "pipeline/base/text.h"
#include "pipeline/tools/progress.h"

namespace vc {
namespace {

bool is_statistics_line(const std::string& line) {
    for (const char* start : {"frame=", "size=", "video:", "Conversion failed!", "Press [q]"}) {
        if (line.starts_with(start)) {
            return true;
        }
    }
    return false;
}

// A line in which ffmpeg only says that it gave up because of an earlier error ("Error marking
// filters as finished", "Error initializing output stream 0:0 -- … maybe incorrect parameters"):
// the line before it says why.
bool is_follow_up_line(const std::string& line) {
    for (const char* start :
         {"Error marking filters as finished", "Error initializing output stream",
          "Error while processing the decoded data", "Error while filtering", "Error closing",
          "ff_frame_thread_encoder_init failed"}) {
        if (line.starts_with(start)) {
            return true;
        }
    }
    return false;
}

// A line of ffmpeg's description of its inputs and outputs ("Stream #0:0 -> #0:0 (h264 ->
// dnxhd)", "Metadata:", "encoder         : Lavc59.37.100 pcm_s16le"): it tells what was being
// done, never why it ended.
bool is_description_line(const std::string& line) {
    for (const char* start : {"Stream #", "Input #", "Output #", "Stream mapping",
                              "Duration:", "Metadata:", "Side data:", "Chapter #"}) {
        if (line.starts_with(start)) {
            return true;
        }
    }
    // Metadata is "key" padded to 16 columns, then ": value".
    static const std::regex metadata(R"(^\S+\s+: .*|^[A-Za-z_]\w{15,}: .*)");
    return line.ends_with(':') || line.find(" -> ") != std::string::npos ||
           std::regex_match(line, metadata);
}

// "[mov @ 0x55d0c1a2b340] Error …" without the component and address in front.
std::string without_component(const std::string& line) {
    if (line.starts_with('[')) {
        const auto close = line.find("] ");
        if (close != std::string::npos && line.find(" @ ") < close) {
            return line.substr(close + 2);
        }
    }
    return line;
}

// A line in which a demuxer or decoder says the data it was given is bad.
bool is_damage_line(const std::string& line) {
    for (const char* sign :
         {"Error while decoding stream", "corrupt decoded frame", "corrupt input packet",
          "Packet corrupt", "partial file", "Invalid NAL unit size", "error while decoding MB",
          "Invalid data found when processing input", "Missing reference frame"}) {
        if (line.find(sign) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The position of a progress line ("frame=  28 … time=00:00:01.62 …") in seconds.
std::optional<double> progress_time(const std::string& line) {
    static const std::regex time(R"(time=(\d+):(\d\d):(\d\d(?:\.\d+)?))");
    std::smatch m;
    if (!line.starts_with("frame=") && !line.starts_with("size=")) {
        return std::nullopt;
    }
    if (!std::regex_search(line, m, time)) {
        return std::nullopt;
    }
    return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

// The byte a demuxer names ("stream 1, offset 0x51844: partial file").
std::optional<unsigned long long> named_offset(const std::string& line) {
    static const std::regex offset(R"(offset (0x[0-9a-fA-F]+|\d+))");
    std::smatch m;
    if (!std::regex_search(line, m, offset)) {
        return std::nullopt;
    }
    return std::stoull(m[1], nullptr, 0);
}

// "333,892".
std::string grouped(unsigned long long number) {
    std::string digits = std::to_string(number);
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return digits;
}

// "between 0:01 and 0:04", "before 0:04", "after 0:03" or "": whole seconds that hold the span.
std::string time_span(std::optional<double> before, std::optional<double> after) {
    // Before the first progress line of the first second is anywhere the demuxer read ahead.
    if (!before && after && *after < 1) {
        return {};
    }
    std::string span;
    if (before) {
        span = (after ? "between " : "after ") + format_clock(std::floor(*before));
    }
    if (after) {
        span += (before ? " and " : "before ") + format_clock(std::ceil(*after));
    }
    return span;
}

}  // namespace

std::string ffmpeg_error_line(const std::string& log) {
    const auto lines = split_lines(log);
    std::string fallback;
    std::string follow_up;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string line = strip(*it);
        if (line.empty() || is_statistics_line(line) || is_description_line(line)) {
            continue;
        }
        if (is_follow_up_line(without_component(line))) {
            if (follow_up.empty()) {
                follow_up = without_component(line);
            }
            continue;
        }
        for (const char* sign : {"rror", "No space", "Invalid", "No such", "denied", "failed",
                                 "not supported", "Unknown", "Could not", "Cannot", "unable"}) {
            if (line.find(sign) != std::string::npos) {
                return without_component(line);
            }
        }
        if (fallback.empty()) {
            fallback = without_component(line);
        }
    }
    return fallback.empty() ? follow_up : fallback;
}

std::string nothing_decoded_text(const std::string& log) {
    if (log.find("Output file is empty, nothing was encoded") == std::string::npos) {
        return {};
    }
    std::string text = "ffmpeg decoded no picture of the source";
    for (const auto& raw : split_lines(log)) {
        const std::string line = strip(raw);
        if (is_damage_line(line)) {
            std::string complaint = without_component(line);
            while (complaint.ends_with('.')) {
                complaint.pop_back();
            }
            return text + " (" + complaint + ")";
        }
    }
    return text;
}

std::string damage_text(const std::string& log) {
    std::optional<double> before;
    std::optional<double> after;
    std::optional<unsigned long long> byte;
    bool damaged = false;
    for (const auto& raw : split_lines(log)) {
        const std::string line = strip(raw);
        if (const auto time = progress_time(line)) {
            if (!damaged) {
                before = time;
            } else if (!after) {
                after = time;
            }
            continue;
        }
        if (!is_damage_line(line)) {
            continue;
        }
        damaged = true;
        if (!byte) {
            byte = named_offset(line);
        }
    }
    const std::string span = damaged ? time_span(before, after) : "";
    if (!byte && span.empty()) {
        return {};
    }
    std::string text = "damaged";
    if (byte) {
        text += " from byte " + grouped(*byte);
    }
    if (!span.empty()) {
        text += byte ? " (" + span + ")" : " " + span;
    }
    return text;
}

std::string print_log_tail(const std::string& log_path, Console& console) {
    std::string log;
    try {
        log = read_log_file(log_path);
    } catch (const std::exception& e) {
        console.error(std::string("Could not read FFmpeg log file: ") + e.what());
        return {};
    }
    std::string tail = "Last 10 lines of FFmpeg log:";
    for (const auto& line : last_lines(log, 10)) {
        tail += '\n' + strip(line);
    }
    console.error(tail);
    return log;
}

}  // namespace vc
