/*
 * Reads a finished file back as JSON, judges that answer against what was promised, and words the
 * results for people. describe_output gets the answer from ffprobe or from the program itself;
 * lost_recording_date, picture_difference and has_streams_of each test one side of such an answer.
 * check_output and summary_line hand over to the OutputKind, which decides what a check covers and
 * how it is summed up. estimate_output_bytes needs no file and works from planned figures alone.
 */
#include "pipeline/convert/output_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/media/file_description.h"
#include "pipeline/media/picture.h"
#include "pipeline/media/probe.h"
#include "pipeline/output_kind.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/progress.h"
#include "pipeline/tools/tool_commands.h"

namespace vc {
// Adds up picture, sound and container. For 10 s of dnxhr_sq at 1920×1080 and 30 fps with one 48
// kHz 16-bit stereo track: 300 × 606208 + 1920000 + 75136 = 183857536 bytes.
std::uintmax_t estimate_output_bytes(const std::string& profile, int width, int height,
                                     double frame_rate, double duration,
                                     const std::vector<SoundTrackSize>& tracks, int dnxhd_rate) {
    // Bytes per 16×16 block of each profile, as the encoder sizes its frames (measured: frames
    // are these blocks times this, rounded to 4 KiB, at least 8 KiB).
    static const std::map<std::string, double> bytes_per_block = {
        {"dnxhr_lb", 23.0},   {"dnxhr_sq", 74.25},  {"dnxhr_hq", 112.4},
        {"dnxhr_hqx", 112.4}, {"dnxhr_444", 225.0},
    };
    const auto per_block = bytes_per_block.find(profile);
    // Partly filled blocks count whole: 1920×1080 gives 120 × 68 = 8160 blocks, as 1080 / 16 is
    // 67.5.
    const double blocks = std::ceil(width / 16.0) * std::ceil(height / 16.0);
    // Adding 2048 before the floor rounds to the nearest multiple of 4096: 8160 × 74.25 = 605880
    // becomes 148 × 4096 = 606208. A profile missing from the table is reckoned at 225 bytes per
    // block, the table's highest figure.
    double frame = std::max(
        8192.0,
        std::floor(
            (blocks * (per_block == bytes_per_block.end() ? 225.0 : per_block->second) + 2048) /
            4096) *
            4096);
    // Replaces the block-based size above, which stands when no bit rate is given.
    if (profile == config::DNXHD_PROFILE && dnxhd_rate > 0) {
        // 1920×1080 DNxHD has two frame sizes: one for 120 and 145, one for 185(x) and 220(x).
        frame = dnxhd_rate >= 185 ? 917504 : 606208;
    }
    // A started frame takes a whole frame's bytes.
    const double frames = std::ceil(duration * frame_rate);
    double sound = 0;
    for (const auto& track : tracks) {
        sound += duration * track.sample_rate * track.channels * (track.bits / 8.0);
    }
    // The container's index: a few bytes per frame and per block of sound.
    const double container = 65536 + frames * 32;
    return static_cast<std::uintmax_t>(frames * frame + sound + container);
}

std::string human_size(std::uintmax_t bytes) {
    // Room enough: the largest 64-bit count gives "18446744073.7 GB".
    char text[32];
    const auto b = static_cast<double>(bytes);
    if (b >= 1e9) {
        std::snprintf(text, sizeof text, "%.1f GB", b / 1e9);
    } else if (b >= 1e6) {
        std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
    } else if (b >= 1e3) {
        std::snprintf(text, sizeof text, "%.0f kB", b / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%ju bytes", bytes);
    }
    return text;
}

std::string rate_text(const OutputSummary& s) {
    // Tested first: for a variable source constant_frame_rate is not looked at.
    if (s.variable_source) {
        return "variable → " + frame_rate_text(s.frame_rate) + " fps";
    }
    return frame_rate_text(s.frame_rate) + " fps " +
           (s.constant_frame_rate ? "constant" : "variable");
}

std::string summary_line(const OutputSummary& summary) {
    // summary.kind must be set, as it is used without a test and a new OutputSummary holds
    // nullptr.
    return summary.kind->summary_line(summary);
}

namespace {

// What of the file's start `entries` ask for beyond its streams: packets or frames of the first
// "-read_intervals %+#N" packets.
DescribedParts parts_asked(const std::vector<std::string>& entries) {
    // Stays 0 when no interval is given or it holds no number, and then neither packets nor frames
    // are asked for.
    int packets = 0;
    bool wants_packets = false;
    bool wants_frames = false;
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (*entry == "-read_intervals" && std::next(entry) != entries.end() &&
            std::next(entry)->starts_with("%+#")) {
            const std::string& interval = *std::next(entry);
            // The 3 skips "%+#", so "%+#20" gives 20.
            std::from_chars(interval.data() + 3, interval.data() + interval.size(), packets);
        }
        // "-show_entries" sections are "name=fields" joined by ':'.
        const auto shows = [&entry](const std::string& section) {
            // Matches a section at the start or after a colon, so "stream=index:packet=pts" asks
            // for packets.
            return entry->starts_with(section) || entry->find(":" + section) != std::string::npos;
        };
        wants_packets = wants_packets || shows("packet=");
        wants_frames = wants_frames || shows("frame=");
    }
    // Worked out after the loop because the interval may come before or after the sections it
    // applies to.
    return DescribedParts{.packets = wants_packets ? packets : 0,
                          .frame_packets = wants_frames ? packets : 0};
}

Result<nlohmann::json> described_in_program(const std::string& path,
                                            const std::vector<std::string>& entries,
                                            std::stop_token stop) {
    auto described = describe_file(as_tool_path(path), parts_asked(entries), std::move(stop));
    // A stop is passed on unchanged, so that its kind still tells it from a file that cannot be
    // read.
    if (!described && described.failure().kind != FailureKind::stopped) {
        return Failure{"it could not be read back: " + last_nonblank_line(described.reason())};
    }
    return described;
}

}  // namespace

Result<nlohmann::json> describe_output(const std::string& path,
                                       const std::vector<std::string>& entries,
                                       std::stop_token stop) {
    if (!ffprobe_describes_files()) {
        return described_in_program(path, entries, std::move(stop));
    }
    std::vector<std::string> arguments = {"-v", "error"};
    arguments.insert(arguments.end(), entries.begin(), entries.end());
    arguments.insert(arguments.end(), {"-of", "json"});
    const auto command = ffprobe_command(arguments, as_tool_path(path));
    const auto result = run_captured(command, stop);
    // Tested before the outcome, so that a stop is not reported as an unreadable file.
    if (result.stopped) {
        return Failure{"Conversion stopped.", FailureKind::stopped};
    }
    // Output that is not UTF-8 counts as a failure even when ffprobe succeeded. The reason is the
    // last line of its error output, or the description of the run when there is none.
    if (result.outcome != ToolExit::succeeded || !is_valid_utf8(result.out)) {
        const std::string line = last_nonblank_line(result.err);
        return Failure{
            "ffprobe could not read it: " + (line.empty() ? result.description() : line),
            result.outcome == ToolExit::not_found ? FailureKind::tool_missing : FailureKind::other};
    }
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception. That is no object either, so one test catches it along with arrays and plain
    // values.
    auto answer = nlohmann::json::parse(result.out, nullptr, false);
    if (!answer.is_object()) {
        return Failure{"ffprobe's description of it is not JSON"};
    }
    return answer;
}

std::optional<std::string> lost_recording_date(
    const nlohmann::json& answer, const std::optional<std::chrono::sys_seconds>& recorded) {
    if (!recorded) {
        return std::nullopt;
    }
    // answer must be a JSON object, since value throws on anything else. A "format" or "tags" of
    // another type is treated as missing.
    const auto format = answer.value("format", nlohmann::json::object());
    const auto tags = format.is_object() ? format.value("tags", nlohmann::json::object())
                                         : nlohmann::json::object();
    const auto written = parse_creation_time(
        tags.is_object() ? tags.value("creation_time", std::string()) : std::string());
    // Compares points in time, not their spelling.
    if (written == recorded) {
        return std::nullopt;
    }
    return "it lost its source's recording date (creation_time " + iso_utc_text(*recorded) + ")";
}

Result<OutputSummary> check_output(const std::string& path, const ExpectedOutput& expected,
                                   std::vector<std::string>& warnings, std::stop_token stop) {
    if (expected.kind == nullptr) {
        // A missing kind is a mistake in the calling code, so it throws; a Failure speaks about
        // the file.
        throw std::invalid_argument("No kind of output to check '" + path + "' as.");
    }
    return expected.kind->check(path, expected, warnings, std::move(stop));
}

namespace {

std::string aspect_text(const std::optional<std::pair<int, int>>& aspect) {
    return aspect ? std::to_string(aspect->first) + ":" + std::to_string(aspect->second) : "1:1";
}

}  // namespace

std::optional<std::string> picture_difference(const nlohmann::json& video,
                                              const ExpectedOutput& expected) {
    // Size, pixel shape and frame rate are compared in this order, and only the first difference
    // is reported.
    const auto [width, height] = shown_size(video);
    // With either side unknown the size is not compared at all.
    if (expected.width > 0 && expected.height > 0 &&
        (width != expected.width || height != expected.height)) {
        return "its picture is shown at " + std::to_string(width) + "×" + std::to_string(height) +
               ", not " + std::to_string(expected.width) + "×" + std::to_string(expected.height);
    }
    // A container may keep the shape in smaller numbers: 27281:27292 for 1036679:1037097.
    const auto pixel = shown_pixel_aspect(video);
    const auto value = [](const std::optional<std::pair<int, int>>& aspect) {
        return aspect ? static_cast<double>(aspect->first) / aspect->second : 1.0;
    };
    // Allows a tenth of a per cent, which covers such shortened fractions but not 16:15 against
    // 1:1. This comparison is never skipped: an expected shape left unset demands square pixels.
    if (std::abs(value(pixel) - value(expected.pixel_aspect)) >
        1e-3 * value(expected.pixel_aspect)) {
        return "its pixels are " + aspect_text(pixel) + ", not " +
               aspect_text(expected.pixel_aspect) + " as its source's";
    }
    const double rate = rate_in(video, "r_frame_rate");
    // Rates are fractions: 29.97 and 30 lie a tenth of a per cent apart.
    if (expected.frame_rate > 0 &&
        std::abs(rate - expected.frame_rate) > 1e-4 * expected.frame_rate) {
        return "its frame rate is " + frame_rate_text(rate) + " fps, not " +
               frame_rate_text(expected.frame_rate);
    }
    return std::nullopt;
}

std::string sample_rate_text(int hertz) {
    // Dividing by 1000.0 keeps the fraction: 44100 gives 44.1, where whole numbers would give 44.
    return frame_rate_text(hertz / 1000.0) + " kHz";
}

bool has_streams_of(const nlohmann::json& answer,
                    const std::function<bool(const std::string& codec)>& video_codec,
                    const std::function<bool(const std::string& codec)>& audio_codec) {
    const auto streams = answer.is_object() ? answer.find("streams") : answer.end();
    if (!answer.is_object() || streams == answer.end() || !streams->is_array()) {
        return false;
    }
    bool video = false;
    for (const auto& stream : *streams) {
        if (!stream.is_object()) {
            return false;
        }
        const std::string type = stream.value("codec_type", "");
        const std::string codec = stream.value("codec_name", "");
        // Only the first video stream is judged. Later ones, and streams that are neither video
        // nor sound, are passed over whatever their codec.
        if (type == "video" && !video) {
            if (!video_codec(codec)) {
                return false;
            }
            video = true;
        } else if (type == "audio" && !audio_codec(codec)) {
            return false;
        }
    }
    // A file without sound passes; one without video does not.
    return video;
}

std::string picture_changes_text(const OutputSummary& s) {
    std::string text;
    if (s.scaled_from_width > 0) {
        text = " (scaled up from " + std::to_string(s.scaled_from_width) + "×" +
               std::to_string(s.scaled_from_height) + ")";
    }
    // Appended, so both notes can stand one after the other; each brings its own leading space.
    if (s.size_changes) {
        text += " (the source's later size scaled to its first)";
    }
    return text;
}

}  // namespace vc
