#include "pipeline/upload/upload_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/progress.h"
#include "pipeline/upload/upload_kind.h"
#include "pipeline/upload/upload_plan.h"

namespace vc {
namespace {

// ffprobe's names of the upload copy's profiles.
std::string probe_profile_name(const std::string& profile) {
    return profile == "main10" ? "Main 10" : "High";
}

std::string codec_of_profile(const std::string& profile) {
    return profile == "main10" ? "hevc" : "h264";
}

std::string channels_text(int channels) {
    return channels == 1   ? "mono"
           : channels == 2 ? "stereo"
                           : std::to_string(channels) + " channels";
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::optional<double> seconds_in(const nlohmann::json& object, const char* key) {
    // ffprobe's JSON gives durations as strings, so a missing key or a value of another type
    // counts as no duration.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return parse_duration(it->get<std::string>());
}

// The first byte is the most significant: 00 00 01 00 gives 256. With count at most 8 nothing is
// shifted out.
std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

}  // namespace

std::optional<std::vector<std::string>> top_level_boxes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<std::string> boxes;
    std::uint64_t offset = 0;
    // Only headers are read; seeking skips the contents. A 32-byte ftyp at 0 puts the next header
    // at 32, and a 5000-byte moov there puts the one after at 5032. Fewer than 8 bytes left cannot
    // hold a header and end the walk.
    while (offset + 8 <= file_size) {
        std::array<unsigned char, 16> header{};
        file.seekg(static_cast<std::streamoff>(offset));
        if (!file.read(reinterpret_cast<char*>(header.data()), 8)) {
            break;
        }
        std::uint64_t size = big_endian(header.data(), 4);
        const std::string type(reinterpret_cast<const char*>(header.data() + 4), 4);
        boxes.push_back(type);
        // Stops before the size is looked at, so an mdat with size 0 or a 64-bit size needs no
        // handling of its own.
        if (type == "mdat") {
            break;
        }
        if (size == 1) {  // a 64-bit size follows the type
            // The stream already stands behind the type, so this read goes on at byte 8 of the box
            // without a seek.
            if (!file.read(reinterpret_cast<char*>(header.data() + 8), 8)) {
                break;
            }
            size = big_endian(header.data() + 8, 8);
        }
        // Without this, a size of 0 would leave the offset where it is and the loop would not end.
        if (size < 8) {  // 0 is "to the end of the file"; less is not a box
            break;
        }
        offset += size;
    }
    return boxes;
}

std::string upload_summary_line(const OutputSummary& s) {
    const std::string sound = s.audio_tracks == 0
                                  ? "no sound"
                                  : "AAC " + channels_text(s.audio_channels) + " " +
                                        std::to_string(s.audio_bit_rate / 1000) + " kb/s";
    return "Checked: " + upload_format_name(s.profile) + " " + std::to_string(s.width) + "×" +
           std::to_string(s.height) + picture_changes_text(s) + ", " +
           (s.variable_source ? "variable → " : "") + frame_rate_text(s.frame_rate) + " fps, " +
           sound + ", " + format_clock(s.duration) + ", " + human_size(s.size_bytes) +
           ", ready to upload";
}

namespace {

// The streams of ffprobe's answer that the check reads: the first video stream and every sound
// track.
struct FileStreams {
    std::optional<nlohmann::json> video;
    std::vector<nlohmann::json> audio;
};

FileStreams streams_of(const nlohmann::json& answer) {
    FileStreams found;
    if (const auto streams = answer.find("streams");
        streams != answer.end() && streams->is_array()) {
        for (const auto& stream : *streams) {
            const std::string type = stream.is_object() ? stream.value("codec_type", "") : "";
            if (type == "video" && !found.video) {
                found.video = stream;
            } else if (type == "audio") {
                found.audio.push_back(stream);
            }
        }
    }
    return found;
}

// Why the H.264 (or H.265) video stream `video` is not the promised one: its profile, pixel
// format, a frame rate that is not constant, its size, shape or rate. Fills those in `summary` as
// it goes; nothing when it is as promised.
std::optional<std::string> picture_problem(const nlohmann::json& video,
                                           const ExpectedOutput& expected, OutputSummary& summary) {
    const std::string profile = video.value("profile", "");
    if (profile != probe_profile_name(expected.profile)) {
        return "its video is " + (profile.empty() ? "of no known profile" : profile) + ", not " +
               upload_format_name(expected.profile);
    }
    summary.profile = expected.profile;
    summary.pix_fmt = video.value("pix_fmt", "");
    if (summary.pix_fmt != expected.pix_fmt) {
        return "its video is " + summary.pix_fmt + ", not " + expected.pix_fmt;
    }
    summary.width = number_in(video, "width");
    summary.height = number_in(video, "height");
    summary.frame_rate = rate_in(video, "r_frame_rate");
    const double average = rate_in(video, "avg_frame_rate");
    if (summary.frame_rate <= 0 ||
        std::abs(average - summary.frame_rate) > 0.002 * summary.frame_rate) {
        return "its frame rate is not constant (" + frame_rate_text(average) + " fps on average, " +
               frame_rate_text(summary.frame_rate) + " fps nominal)";
    }
    return picture_difference(video, expected);
}

// Why the sound tracks `audio` are not the promised one AAC track (or none), in number, codec,
// rate or channels. Fills the track in `summary`; nothing when they are as promised.
std::optional<std::string> sound_problem(const std::vector<nlohmann::json>& audio,
                                         const ExpectedOutput& expected, OutputSummary& summary) {
    if (audio.size() != expected.audio_codecs.size()) {
        return "it has " + std::to_string(audio.size()) +
               (audio.size() == 1 ? " sound track" : " sound tracks") + ", not " +
               std::to_string(expected.audio_codecs.size());
    }
    if (audio.empty()) {
        return std::nullopt;
    }
    const auto& track = audio[0];
    const std::string codec = track.value("codec_name", "");
    const int rate = number_in(track, "sample_rate");
    const int channels = number_in(track, "channels");
    if (codec != expected.audio_codecs[0] || rate != expected.audio_sample_rate ||
        channels != expected.audio_channels) {
        return "its sound is " + codec + " " + std::to_string(rate) + " Hz " +
               channels_text(channels) + ", not " + expected.audio_codecs[0] + " " +
               std::to_string(expected.audio_sample_rate) + " Hz " +
               channels_text(expected.audio_channels);
    }
    summary.audio_tracks = 1;
    summary.audio_channels = channels;
    summary.audio_bit_rate = expected.audio_bit_rate;
    return std::nullopt;
}

// Why the file's length does not stand for its source's: shorter than the source's picture by more
// than a frame is a copy that lost its end, longer than its container too one that gained
// pictures. Fills its length and size in `summary`; nothing when it does.
std::optional<std::string> length_problem(const std::string& path, const nlohmann::json& video,
                                          const nlohmann::json& format,
                                          const ExpectedOutput& expected, OutputSummary& summary) {
    summary.duration =
        seconds_in(video, "duration").value_or(seconds_in(format, "duration").value_or(0));
    const double tolerance =
        std::max(1 / summary.frame_rate, expected.source_frame_interval) + 0.001;
    const double longest = std::max(expected.source_duration, expected.source_container_duration);
    if (expected.source_duration > 0 && (summary.duration < expected.source_duration - tolerance ||
                                         summary.duration > longest + tolerance)) {
        return "it lasts " + seconds_text(summary.duration) + " s, its source " +
               seconds_text(expected.source_duration) + " s";
    }
    std::error_code ec;
    summary.size_bytes = std::filesystem::file_size(path, ec);
    if (ec) {
        summary.size_bytes = static_cast<std::uintmax_t>(number_in(format, "size"));
    }
    return std::nullopt;
}

// Why a player could not start the file at `path` before it has all of it; nothing when it can.
std::optional<std::string> index_problem(const std::string& path) {
    const auto boxes = top_level_boxes(path);
    // The list ends at the first mdat, so a moov in it comes before the media.
    if (!boxes || std::find(boxes->begin(), boxes->end(), "moov") == boxes->end()) {
        return "its index (moov) is not before its media: a player would have to fetch the whole "
               "file before it could start";
    }
    return std::nullopt;
}

}  // namespace

Result<OutputSummary> check_upload_output(const std::string& path, const ExpectedOutput& expected,
                                          std::stop_token stop) {
    const Result<nlohmann::json> described = describe_output(
        path,
        {"-show_entries",
         "stream=codec_type,codec_name,profile,pix_fmt,width,height,sample_aspect_ratio,"
         "r_frame_rate,avg_frame_rate,duration,sample_rate,channels:stream_side_data=rotation:"
         "format=duration,size:format_tags=creation_time"},
        stop);
    if (!described) {
        return Failure{described.reason()};
    }
    const nlohmann::json& answer = *described;
    const FileStreams streams = streams_of(answer);
    const std::string wanted = upload_format_name(expected.profile);
    if (!streams.video ||
        streams.video->value("codec_name", "") != codec_of_profile(expected.profile)) {
        return Failure{"it has no " + wanted.substr(0, wanted.find(' ')) + " video"};
    }
    const nlohmann::json& video = *streams.video;
    const nlohmann::json format = answer.value("format", nlohmann::json::object());
    OutputSummary summary;
    summary.kind = &upload_kind();
    // In this order, so that the first thing wrong is what the failure says.
    const std::vector<std::function<std::optional<std::string>()>> checks = {
        [&] { return picture_problem(video, expected, summary); },
        [&] { return sound_problem(streams.audio, expected, summary); },
        [&] { return lost_recording_date(answer, expected.recorded); },
        [&] { return length_problem(path, video, format, expected, summary); },
        [&] { return index_problem(path); },
    };
    for (const auto& check : checks) {
        if (auto problem = check()) {
            return Failure{std::move(*problem)};
        }
    }
    return summary;
}

}  // namespace vc
