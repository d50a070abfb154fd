#include "pipeline/edit/edit_kind.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "pipeline/base/config.h"
#include "pipeline/base/text.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/progress.h"

namespace vc {
namespace {

// Gives nothing for an absent key or a value that is not a string, so that a caller can chain its
// fallback with value_or.
std::optional<double> seconds_in(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return parse_duration(it->get<std::string>());
}

// The profile as ffprobe names it: "dnxhr_sq" is "DNXHR SQ".
std::string probe_name(const std::string& profile) {
    std::string name = profile;
    for (char& c : name) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// The scan of the first decoded video frame in ffprobe's answer; nothing when none was decoded.
std::optional<Scan> first_picture_scan(const nlohmann::json& answer) {
    const auto frames = answer.find("frames");
    if (frames == answer.end() || !frames->is_array()) {
        return std::nullopt;
    }
    // The frames come from all streams mixed, sound included, so entries are skipped until the
    // first video one, which alone decides the answer.
    for (const auto& frame : *frames) {
        if (frame.is_object() && frame.value("media_type", "") == "video") {
            // The field order means something only for an interlaced frame, so this flag is tested
            // first.
            if (number_in(frame, "interlaced_frame") == 0) {
                return Scan::progressive;
            }
            return number_in(frame, "top_field_first") != 0 ? Scan::top_field_first
                                                            : Scan::bottom_field_first;
        }
    }
    return std::nullopt;
}

// "progressive", "interlaced, top field first".
std::string scan_interlaced_text(Scan scan) {
    return scan == Scan::progressive ? scan_text(scan) : "interlaced, " + scan_text(scan);
}

// Why the file described in `answer` lacks a data track of `codecs` that was copied into it;
// nothing when it holds them all.
std::optional<std::string> lost_data_track(const nlohmann::json& answer,
                                           std::vector<std::string> codecs) {
    if (const auto streams = answer.find("streams");
        streams != answer.end() && streams->is_array()) {
        for (const auto& stream : *streams) {
            if (!stream.is_object() || stream.value("codec_type", "") != "data") {
                continue;
            }
            const auto kept =
                std::find(codecs.begin(), codecs.end(), stream.value("codec_name", ""));
            if (kept != codecs.end()) {
                codecs.erase(kept);
            }
        }
    }
    if (codecs.empty()) {
        return std::nullopt;
    }
    return "it lost its source's data track (" + codecs.front() + ")";
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

std::string edit_summary_line(const OutputSummary& s) {
    std::string tracks = "no sound";
    if (s.audio_tracks > 0) {
        tracks = std::to_string(s.audio_tracks) +
                 (s.audio_tracks == 1 ? " PCM track (" : " PCM tracks (") +
                 std::to_string(s.audio_bits) + "-bit)";
    }
    const std::string picture = config::format_display_name(s.profile, s.dnxhd_rate, s.pix_fmt) +
                                " " + std::to_string(s.width) + "×" + std::to_string(s.height) +
                                picture_changes_text(s);
    const std::string scan =
        s.scan == Scan::progressive
            ? picture + ", " + rate_text(s) + (s.deinterlaced ? ", deinterlaced" : "")
            : picture + "i, " + frame_rate_text(s.frame_rate) + " fps, " + scan_text(s.scan);
    return "Checked: " + scan + ", " + tracks + ", " + format_clock(s.duration) + ", " +
           human_size(s.size_bytes) + ".";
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
            if (!stream.is_object()) {
                continue;
            }
            const std::string type = stream.value("codec_type", "");
            if (type == "video" && !found.video) {
                found.video = stream;
            } else if (type == "audio") {
                found.audio.push_back(stream);
            }
        }
    }
    return found;
}

// Why the coding of the DNxHR (or DNxHD) video stream `video` is not the promised one: its codec,
// profile, pixel format, DNxHD rate or, in `answer`'s first decoded frame, its scan. Fills those in
// `summary` as it goes; nothing when they are as promised.
std::optional<std::string> coding_problem(const nlohmann::json& video, const nlohmann::json& answer,
                                          const ExpectedOutput& expected, OutputSummary& summary) {
    const std::string wanted =
        config::format_display_name(expected.profile, expected.dnxhd_rate, expected.pix_fmt);
    const std::string profile = video.value("profile", "");
    if (profile != probe_name(expected.profile)) {
        return "its video is " + (profile.empty() ? "of no known profile" : profile) + ", not " +
               wanted;
    }
    summary.profile = expected.profile;
    summary.pix_fmt = video.value("pix_fmt", "");
    if (summary.pix_fmt != expected.pix_fmt) {
        return "its video is " + summary.pix_fmt + ", not " + expected.pix_fmt;
    }
    if (expected.dnxhd_rate > 0) {
        // The rates are nominal: 120 is 121.2 Mb/s in the file, 185 is 183.5.
        const double megabits = number_in(video, "bit_rate") / 1e6;
        if (megabits > 0 && std::abs(megabits - expected.dnxhd_rate) > 0.03 * expected.dnxhd_rate) {
            return "its video is DNxHD at " + frame_rate_text(megabits) + " Mb/s, not " + wanted;
        }
        summary.dnxhd_rate = expected.dnxhd_rate;
    }
    const std::optional<Scan> scan = first_picture_scan(answer);
    summary.scan = scan.value_or(Scan::progressive);
    if ((scan || expected.scan != Scan::progressive) && summary.scan != expected.scan) {
        return "its picture is " +
               (scan ? scan_interlaced_text(*scan) : std::string("of unknown scan")) + ", not " +
               scan_interlaced_text(expected.scan);
    }
    return std::nullopt;
}

// Why the picture of `video` is not the promised one: its size, shape or frame rate, or a rate
// that is not constant. Fills its size and rate in `summary`; nothing when it is as promised.
std::optional<std::string> frame_problem(const nlohmann::json& video,
                                         const ExpectedOutput& expected, OutputSummary& summary) {
    summary.width = number_in(video, "width");
    summary.height = number_in(video, "height");
    summary.frame_rate = rate_in(video, "r_frame_rate");
    const double average = rate_in(video, "avg_frame_rate");
    summary.constant_frame_rate =
        summary.frame_rate > 0 &&
        std::abs(average - summary.frame_rate) <= 0.002 * summary.frame_rate;
    if (!summary.constant_frame_rate) {
        return "its frame rate is not constant (" + frame_rate_text(average) + " fps on average, " +
               frame_rate_text(summary.frame_rate) + " fps nominal)";
    }
    return picture_difference(video, expected);
}

// Why the sound tracks `audio` are not the promised PCM tracks, in number or codec. Fills their
// number and depth in `summary`; nothing when they are as promised.
std::optional<std::string> pcm_tracks_problem(const std::vector<nlohmann::json>& audio,
                                              const ExpectedOutput& expected,
                                              OutputSummary& summary) {
    if (audio.size() != expected.audio_codecs.size()) {
        return "it has " + std::to_string(audio.size()) +
               (audio.size() == 1 ? " sound track" : " sound tracks") + ", not " +
               std::to_string(expected.audio_codecs.size());
    }
    summary.audio_tracks = static_cast<int>(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const std::string codec = audio[i].value("codec_name", "");
        if (codec != expected.audio_codecs[i]) {
            return "its sound track " + std::to_string(i + 1) + " is " + codec + ", not " +
                   expected.audio_codecs[i];
        }
        summary.audio_bits =
            std::max(i == 0 ? 0 : summary.audio_bits, number_in(audio[i], "bits_per_sample"));
    }
    return std::nullopt;
}

// The file's length and size into `summary`, and to `warnings` how far it falls short of its
// source: in seconds, and for a joined recording in pictures.
void measure_length(const std::string& path, const nlohmann::json& video,
                    const nlohmann::json& format, const ExpectedOutput& expected,
                    OutputSummary& summary, std::vector<std::string>& warnings) {
    summary.duration =
        seconds_in(video, "duration").value_or(seconds_in(format, "duration").value_or(0));
    std::error_code ec;
    summary.size_bytes = std::filesystem::file_size(path, ec);
    if (ec) {
        summary.size_bytes = static_cast<std::uintmax_t>(number_in(format, "size"));
    }
    if (expected.source_duration > 0) {
        const double tolerance = std::max(1 / summary.frame_rate, 0.1);
        // Longer is harmless: a constant rate made from a variable one repeats the last frame.
        const double shortfall = expected.source_duration - summary.duration;
        if (shortfall > tolerance) {
            warnings.push_back(seconds_text(shortfall) + " s shorter than its source");
        }
    }
    // A join that lost pictures shows in the count before the length: one frame per join, or a
    // tenth of a second, is what the parts' rounded lengths allow.
    const int frames = number_in(video, "nb_frames");
    if (expected.source_frames > 0 && frames > 0) {
        const double allowed = expected.source_parts * std::max(1.0, 0.1 * summary.frame_rate);
        if (expected.source_frames - frames > allowed) {
            warnings.push_back(
                std::to_string(frames) + " frames long where its " +
                std::to_string(expected.source_parts) + " parts hold about " +
                std::to_string(static_cast<long>(std::lround(expected.source_frames))));
        }
    }
}

}  // namespace

Result<OutputSummary> check_edit_output(const std::string& path, const ExpectedOutput& expected,
                                        std::vector<std::string>& warnings, std::stop_token stop) {
    const Result<nlohmann::json> described = describe_output(
        path,
        {"-show_entries",
         "stream=codec_type,codec_name,profile,pix_fmt,width,height,sample_aspect_ratio,"
         "r_frame_rate,avg_frame_rate,duration,nb_frames,bits_per_sample,bit_rate:"
         "stream_side_data=rotation:format=duration,size:format_tags=creation_time:"
         "frame=media_type,interlaced_frame,top_field_first",
         // The first few packets are enough to decode the first picture: the scan
         // type is only in the coded frames.
         "-read_intervals", "%+#8"},
        stop);
    if (!described) {
        return Failure{described.reason()};
    }
    const nlohmann::json& answer = *described;
    OutputSummary summary;
    summary.kind = &edit_kind();
    const FileStreams streams = streams_of(answer);
    if (!streams.video || streams.video->value("codec_name", "") != "dnxhd") {
        return Failure{expected.dnxhd_rate > 0 ? "it has no DNxHD video" : "it has no DNxHR video"};
    }
    const nlohmann::json& video = *streams.video;
    // In this order, so that the first thing wrong is what the failure says.
    const std::vector<std::function<std::optional<std::string>()>> checks = {
        [&] { return coding_problem(video, answer, expected, summary); },
        [&] { return frame_problem(video, expected, summary); },
        [&] { return pcm_tracks_problem(streams.audio, expected, summary); },
        [&] { return lost_data_track(answer, expected.data_codecs); },
        [&] { return lost_recording_date(answer, expected.recorded); },
    };
    for (const auto& check : checks) {
        if (auto problem = check()) {
            return Failure{std::move(*problem)};
        }
    }
    measure_length(path, video, answer.value("format", nlohmann::json::object()), expected, summary,
                   warnings);
    return summary;
}

}  // namespace vc
