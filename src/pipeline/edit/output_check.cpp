/*
 * Estimates the size of an editing copy before it is made and checks the finished file against its
 * expectations afterwards. check_output passes upload files on to check_upload_output; for others
 * it has describe_output run ffprobe, compares the JSON answer step by step and returns the first
 * mismatch as the reason. The facts it gathers fill an OutputSummary, which summary_line words
 * according to the same purpose. A file shorter than its source only adds a warning. The small
 * text helpers serve both the messages and the summary.
 */
#include "pipeline/edit/output_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/sources/probe.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/progress.h"
#include "pipeline/upload/upload_check.h"

namespace vc {
namespace {

// An absent key or a non-string value gives nothing instead of an exception, which lets
// check_output fall back from the stream's duration to the container's.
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
        // Underscores become spaces and the rest goes to upper case; toupper needs the unsigned
        // char cast, as a negative char would be undefined behaviour.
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
    for (const auto& frame : *frames) {
        // Sound frames can come before the first picture in the answer, so they are passed over;
        // the loop returns at the first video frame and looks at no later one.
        if (frame.is_object() && frame.value("media_type", "") == "video") {
            if (number_in(frame, "interlaced_frame") == 0) {
                return Scan::progressive;
            }
            // Reached only for an interlaced frame, where a zero flag means that the bottom field
            // comes first.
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

std::string seconds_text(double seconds) {
    char text[32];
    // One decimal is enough for a warning: 2.34 becomes "2.3". snprintf would cut an overlong
    // number to fit the buffer, not overrun it.
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

std::uintmax_t estimate_output_bytes(const std::string& profile, int width, int height,
                                     double frame_rate, double duration,
                                     const std::vector<SoundTrackSize>& tracks, int dnxhd_rate) {
    // Bytes per 16×16 block of each profile, as the encoder sizes its frames (measured: frames
    // are these blocks times this, rounded to 4 KiB, at least 8 KiB).
    static const std::map<std::string, double> bytes_per_block = {
        {"dnxhr_lb", 23.0},   {"dnxhr_sq", 74.25},  {"dnxhr_hq", 112.4},
        {"dnxhr_hqx", 112.4}, {"dnxhr_444", 225.0},
    };
    // A profile that is not in the table is counted at 225 bytes per block below, the table's
    // highest figure, so that the estimate errs on the large side.
    const auto per_block = bytes_per_block.find(profile);
    // Partly filled blocks count whole: 1920×1080 is 120 × 68 = 8160 blocks, since 1080 / 16 =
    // 67.5 is rounded up.
    const double blocks = std::ceil(width / 16.0) * std::ceil(height / 16.0);
    // Adding 2048 before the floor rounds to the nearest 4 KiB. For dnxhr_sq at 1920×1080, 8160 ×
    // 74.25 = 605880 bytes become 148 × 4096 = 606208. A tiny picture can round to 0, and then the
    // minimum of 8192 holds.
    double frame = std::max(
        8192.0,
        std::floor(
            (blocks * (per_block == bytes_per_block.end() ? 225.0 : per_block->second) + 2048) /
            4096) *
            4096);
    // For DNxHD the promised bit rate fixes the frame size, so the figure from the block table is
    // replaced.
    if (profile == config::DNXHD_PROFILE && dnxhd_rate > 0) {
        // 1920×1080 DNxHD has two frame sizes: one for 120 and 145, one for 185(x) and 220(x).
        frame = dnxhd_rate >= 185 ? 917504 : 606208;
    }
    // A started frame counts whole: 10 s at 29.97 fps is 299.7, thus 300 frames.
    const double frames = std::ceil(duration * frame_rate);
    double sound = 0;
    for (const auto& track : tracks) {
        // Starting the product with the double `duration` keeps it out of integer overflow. Ten
        // seconds of 48 kHz stereo at 16 bits are 10 × 48000 × 2 × 2 = 1,920,000 bytes.
        sound += duration * track.sample_rate * track.channels * (track.bits / 8.0);
    }
    // The container's index: a few bytes per frame and per block of sound.
    const double container = 65536 + frames * 32;
    // For the two examples above together: 300 × 606208 + 1,920,000 + 65536 + 9600 = 183,857,536
    // bytes, which human_size shows as "183.9 MB".
    return static_cast<std::uintmax_t>(frames * frame + sound + container);
}

std::string human_size(std::uintmax_t bytes) {
    char text[32];
    const auto b = static_cast<double>(bytes);
    // Units are decimal, with 1000 and not 1024 as the step, and the largest that fits is chosen;
    // below 1000 the exact count of bytes is shown.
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

std::string frame_rate_text(double frames_per_second) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", frames_per_second);
    std::string rate = text;
    // Stripping zeros stops at the decimal point, so 30.00 becomes "30." and then "30" without
    // losing the zero of the whole number. 23.976 is rounded to "23.98", and 29.97 stays as it is.
    while (rate.ends_with('0')) {
        rate.pop_back();
    }
    if (rate.ends_with('.')) {
        rate.pop_back();
    }
    return rate;
}

std::string summary_line(const OutputSummary& s) {
    // Uploads leave first, because the wording below speaks of PCM tracks and DNx profiles.
    if (s.purpose == Purpose::upload) {
        return upload_summary_line(s);
    }
    std::string tracks = "no sound";
    if (s.audio_tracks > 0) {
        // The depth shown is the highest among the tracks, as check_output stores only the
        // maximum.
        tracks = std::to_string(s.audio_tracks) +
                 (s.audio_tracks == 1 ? " PCM track (" : " PCM tracks (") +
                 std::to_string(s.audio_bits) + "-bit)";
    }
    const std::string picture = config::format_display_name(s.profile, s.dnxhd_rate, s.pix_fmt) +
                                " " + std::to_string(s.width) + "×" + std::to_string(s.height);
    // An interlaced picture gets an "i" directly after its height and names its field order; a
    // progressive one tells whether its rate is constant and whether it was deinterlaced.
    const std::string scan =
        s.scan == Scan::progressive
            ? picture + ", " + frame_rate_text(s.frame_rate) + " fps " +
                  (s.constant_frame_rate ? "constant" : "variable") +
                  (s.deinterlaced ? ", deinterlaced" : "")
            : picture + "i, " + frame_rate_text(s.frame_rate) + " fps, " + scan_text(s.scan);
    return "Checked: " + scan + ", " + tracks + ", " + format_clock(s.duration) + ", " +
           human_size(s.size_bytes) + ".";
}

Result<nlohmann::json> describe_output(const std::string& path,
                                       const std::vector<std::string>& entries,
                                       std::stop_token stop) {
    // With "-v error" ffprobe writes only errors to its error output, which makes the last line
    // there usable as a reason. The caller's entries go in before the output format and the path.
    std::vector<std::string> command = {config::FFPROBE_PATH, "-v", "error"};
    command.insert(command.end(), entries.begin(), entries.end());
    command.insert(command.end(), {"-of", "json", as_tool_path(path)});
    const auto result = run_captured(command, stop);
    // Has to come before the test of the outcome, or a run ended by the user's stop would be
    // reported as an unreadable file.
    if (result.stopped) {
        return Failure{"Conversion stopped."};
    }
    // Output that is not valid UTF-8 is treated like a failed run, even if ffprobe reported
    // success. When the error output is blank, the description of the run gives the reason.
    if (result.outcome != ToolExit::succeeded || !is_valid_utf8(result.out)) {
        const std::string line = last_nonblank_line(result.err);
        return Failure{"ffprobe could not read it: " +
                       (line.empty() ? result.description() : line)};
    }
    // With exceptions turned off, a parse error yields a discarded value, which is not an object
    // either, so the one test below covers broken JSON and JSON of another shape.
    auto answer = nlohmann::json::parse(result.out, nullptr, false);
    if (!answer.is_object()) {
        return Failure{"ffprobe's description of it is not JSON"};
    }
    return answer;
}

std::optional<std::string> lost_recording_date(
    const nlohmann::json& answer, const std::optional<std::chrono::sys_seconds>& recorded) {
    // Without a known recording date there is nothing to lose, so the file is not asked for one.
    if (!recorded) {
        return std::nullopt;
    }
    const auto format = answer.value("format", nlohmann::json::object());
    // value() throws when called on something other than an object, hence the type tests here and
    // before reading creation_time.
    const auto tags = format.is_object() ? format.value("tags", nlohmann::json::object())
                                         : nlohmann::json::object();
    const auto written = parse_creation_time(
        tags.is_object() ? tags.value("creation_time", std::string()) : std::string());
    // Only an equal time passes; a date that is present but different is reported as lost too.
    if (written == recorded) {
        return std::nullopt;
    }
    return "it lost its source's recording date (creation_time " + iso_utc_text(*recorded) + ")";
}

Result<OutputSummary> check_output(const std::string& path, const ExpectedOutput& expected,
                                   std::vector<std::string>& warnings, std::stop_token stop) {
    // This path leaves `warnings` untouched, as the upload check is not given it.
    if (expected.purpose == Purpose::upload) {
        return check_upload_output(path, expected, stop);
    }
    const Result<nlohmann::json> described =
        describe_output(path,
                        {"-show_entries",
                         "stream=codec_type,codec_name,profile,pix_fmt,width,height,r_frame_rate,"
                         "avg_frame_rate,duration,bits_per_sample,bit_rate:format=duration,size:"
                         "format_tags=creation_time:"
                         "frame=media_type,interlaced_frame,top_field_first",
                         // The first few packets are enough to decode the first picture: the scan
                         // type is only in the coded frames.
                         "-read_intervals", "%+#8"},
                        stop);
    if (!described) {
        return Failure{described.reason()};
    }
    // Refers into `described` without a copy, so `described` must outlive each use of `answer`.
    const nlohmann::json& answer = *described;

    OutputSummary summary;
    std::optional<nlohmann::json> video;
    std::vector<nlohmann::json> audio;
    if (const auto streams = answer.find("streams");
        streams != answer.end() && streams->is_array()) {
        for (const auto& stream : *streams) {
            if (!stream.is_object()) {
                continue;
            }
            const std::string type = stream.value("codec_type", "");
            // Further video streams are ignored once one is held. The order of the sound streams
            // is kept for the comparison by position below.
            if (type == "video" && !video) {
                video = stream;
            } else if (type == "audio") {
                audio.push_back(stream);
            }
        }
    }
    const std::string wanted =
        config::format_display_name(expected.profile, expected.dnxhd_rate, expected.pix_fmt);
    // "dnxhd" is ffprobe's codec name for DNxHR as well, so the message depends on the expected
    // rate: above 0 means DNxHD was promised.
    if (!video || video->value("codec_name", "") != "dnxhd") {
        return Failure{expected.dnxhd_rate > 0 ? "it has no DNxHD video" : "it has no DNxHR video"};
    }
    const std::string profile = video->value("profile", "");
    if (profile != probe_name(expected.profile)) {
        return Failure{"its video is " + (profile.empty() ? "of no known profile" : profile) +
                       ", not " + wanted};
    }
    summary.profile = expected.profile;
    summary.pix_fmt = video->value("pix_fmt", "");
    if (summary.pix_fmt != expected.pix_fmt) {
        return Failure{"its video is " + summary.pix_fmt + ", not " + expected.pix_fmt};
    }
    if (expected.dnxhd_rate > 0) {
        // The rates are nominal: 120 is 121.2 Mb/s in the file, 185 is 183.5.
        const double megabits = number_in(*video, "bit_rate") / 1e6;
        // The tolerance is 3 % of the nominal rate: 5.55 Mb/s for 185, which takes in 183.5 but
        // not 220. An unreported rate that reads as zero is not held against the file.
        if (megabits > 0 && std::abs(megabits - expected.dnxhd_rate) > 0.03 * expected.dnxhd_rate) {
            return Failure{"its video is DNxHD at " + frame_rate_text(megabits) + " Mb/s, not " +
                           wanted};
        }
        summary.dnxhd_rate = expected.dnxhd_rate;
    }
    const std::optional<Scan> scan = first_picture_scan(answer);
    summary.scan = scan.value_or(Scan::progressive);
    // An undecoded picture is accepted as progressive if that was promised; a promise of
    // interlaced needs a decoded frame to confirm it.
    if ((scan || expected.scan != Scan::progressive) && summary.scan != expected.scan) {
        return Failure{"its picture is " +
                       (scan ? scan_interlaced_text(*scan) : std::string("of unknown scan")) +
                       ", not " + scan_interlaced_text(expected.scan)};
    }
    summary.width = number_in(*video, "width");
    summary.height = number_in(*video, "height");
    summary.frame_rate = rate_in(*video, "r_frame_rate");
    const double average = rate_in(*video, "avg_frame_rate");
    // At 25 fps the average may differ by 0.05. The test for a rate above zero also protects the
    // later division by frame_rate, since a file failing here goes no further.
    summary.constant_frame_rate =
        summary.frame_rate > 0 &&
        std::abs(average - summary.frame_rate) <= 0.002 * summary.frame_rate;
    if (!summary.constant_frame_rate) {
        return Failure{"its frame rate is not constant (" + frame_rate_text(average) +
                       " fps on average, " + frame_rate_text(summary.frame_rate) + " fps nominal)"};
    }
    // Equal counts are what make expected.audio_codecs[i] a valid access in the loop below.
    if (audio.size() != expected.audio_codecs.size()) {
        return Failure{"it has " + std::to_string(audio.size()) +
                       (audio.size() == 1 ? " sound track" : " sound tracks") + ", not " +
                       std::to_string(expected.audio_codecs.size())};
    }
    summary.audio_tracks = static_cast<int>(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const std::string codec = audio[i].value("codec_name", "");
        if (codec != expected.audio_codecs[i]) {
            return Failure{"its sound track " + std::to_string(i + 1) + " is " + codec + ", not " +
                           expected.audio_codecs[i]};
        }
        // The first track starts the maximum from 0, and each later one can only raise it.
        summary.audio_bits =
            std::max(i == 0 ? 0 : summary.audio_bits, number_in(audio[i], "bits_per_sample"));
    }

    const auto format = answer.value("format", nlohmann::json::object());
    if (auto lost = lost_recording_date(answer, expected.recorded)) {
        return Failure{std::move(*lost)};
    }
    // Tries the video stream, then the container, then settles for 0, which makes the shortfall
    // below the whole length of the source.
    summary.duration =
        seconds_in(*video, "duration").value_or(seconds_in(format, "duration").value_or(0));
    std::error_code ec;
    // Passing `ec` keeps a file system error from throwing; ffprobe's own figure then serves as
    // the size.
    summary.size_bytes = std::filesystem::file_size(path, ec);
    if (ec) {
        summary.size_bytes = static_cast<std::uintmax_t>(number_in(format, "size"));
    }
    // A source length of 0 or less counts as unknown and skips the comparison.
    if (expected.source_duration > 0) {
        const double tolerance = std::max(1 / summary.frame_rate, 0.1);
        // Longer is harmless: a constant rate made from a variable one repeats the last frame.
        const double shortfall = expected.source_duration - summary.duration;
        // At 25 fps up to 0.1 s may be missing, as a frame is only 0.04 s; a copy 2.3 s short adds
        // "2.3 s shorter than its source" and is still returned as a success.
        if (shortfall > tolerance) {
            warnings.push_back(seconds_text(shortfall) + " s shorter than its source");
        }
    }
    return summary;
}

}  // namespace vc
