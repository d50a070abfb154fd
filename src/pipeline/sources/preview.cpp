/*
 * Turns probe results and a conversion plan into one-line texts for a list of items, and fetches
 * one picture of a source through ffmpeg. The helpers in the unnamed namespace each build a
 * fragment, and the public functions join the fragments in a fixed order, leaving out parts that
 * are unknown. describe_source relies on a video stream or sound being there; unreadable_reason is
 * the check that tells. The texts are made from data already probed, while grab_frame_png runs a
 * process with the command that frame_grab_command builds.
 */
#include "pipeline/sources/preview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/output_kind.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/progress.h"
#include "pipeline/tools/tool_commands.h"

namespace vc {
namespace {

// The names people know from cameras and players; anything else in ffprobe's capitals.
std::string codec_display_name(const std::string& codec) {
    static const std::map<std::string, std::string> names = {
        {"h264", "H.264"},        {"hevc", "HEVC"},         {"mpeg4", "MPEG-4"},
        {"mpeg2video", "MPEG-2"}, {"mpeg1video", "MPEG-1"}, {"vp8", "VP8"},
        {"vp9", "VP9"},           {"av1", "AV1"},           {"prores", "ProRes"},
        {"dnxhd", "DNxHD"},       {"mjpeg", "Motion JPEG"}, {"dvvideo", "DV"},
        {"theora", "Theora"},     {"aac", "AAC"},           {"mp3", "MP3"},
        {"mp2", "MP2"},           {"opus", "Opus"},         {"vorbis", "Vorbis"},
        {"ac3", "AC-3"},          {"eac3", "E-AC-3"},       {"flac", "FLAC"},
        {"alac", "ALAC"},         {"dts", "DTS"},           {"truehd", "TrueHD"},
    };
    // The table wins over the two rules below, so a codec whose usual spelling is not plain
    // capitals needs an entry here: "prores" would otherwise come out as "PRORES".
    if (const auto it = names.find(codec); it != names.end()) {
        return it->second;
    }
    // PCM comes under many codec names that differ in sample format, such as pcm_s16le and
    // pcm_s24le; they all read "PCM".
    if (codec.starts_with("pcm_")) {
        return "PCM";
    }
    return codec.empty() ? "unknown codec" : uppercase(codec);
}

// Goes by the count alone and not by the speaker layout: 6 gives "5.1", while 4 has no name here
// and gives "4 ch".
std::string channels_text(int channels) {
    switch (channels) {
        case 1:
            return "mono";
        case 2:
            return "stereo";
        case 6:
            return "5.1";
        case 8:
            return "7.1";
        default:
            return std::to_string(channels) + " ch";
    }
}

std::string sound_text(const SourceInfo& source) {
    // The order of these tests matters: the JSON is const, and indexing a const object by a key it
    // lacks is undefined, so contains must come before the lookups.
    if (!source.audio || !source.audio->contains("streams") ||
        !(*source.audio)["streams"].is_array() || (*source.audio)["streams"].empty()) {
        return "no sound";
    }
    std::string text;
    // Every track is named, joined by " + ", as in "AAC stereo + PCM mono". A track without a
    // usable channel count shows its codec alone.
    for (const auto& track : (*source.audio)["streams"]) {
        if (!text.empty()) {
            text += " + ";
        }
        text += codec_display_name(track.value("codec_name", ""));
        if (const int channels = number_in(track, "channels"); channels > 0) {
            text += ' ';
            text += channels_text(channels);
        }
    }
    return text;
}

// " 1920×1080 29.97 fps", " 1920×1080i25 TFF", " 1080×1920 variable → 29.97 fps": the picture as
// it is shown, and its frames.
std::string picture_text(const nlohmann::json& video, double duration) {
    std::string text;
    const auto [width, height] = shown_size(video);
    const FrameTiming timing = frame_timing(video, duration);
    const Scan scan = picture_scan(video);
    if (width > 0 && height > 0) {
        text += ' ';
        text += std::to_string(width);
        text += "×";
        if (scan != Scan::progressive) {
            // interlaced_text is given the height and the rate and supplies both, so this returns
            // before they are appended a second time: "1920×" is followed by "1080i25 TFF".
            return text + interlaced_text(height, timing.rate, scan);
        }
        text += std::to_string(height);
    }
    if (timing.rate > 0) {
        // A variable source is given whole frames at a standard rate: the editor sees that one.
        text += timing.variable ? " variable → " : " ";
        text += frame_rate_text(timing.rate);
        text += " fps";
    }
    return text;
}

// DNxHD's nominal rates in Mb/s; a file's own rate lies within a few percent of its level's.
int nominal_dnxhd_rate(double megabits) {
    static constexpr int rates[] = {36,  45,  60,  63,  75,  80,  84,  85,  90,  100, 110,
                                    115, 120, 145, 175, 185, 220, 240, 290, 365, 440};
    // The first rate in the list within 3 percent wins, so the ascending order decides between
    // close neighbours. 147 Mb/s is 2 away from 145, inside the 4.35 allowed, and gives 145; 300
    // is 10 away from 290, outside 8.7, matches nothing and stays 300.
    for (const int rate : rates) {
        if (std::abs(megabits - rate) <= 0.03 * rate) {
            return rate;
        }
    }
    return static_cast<int>(std::lround(megabits));
}

// "DNxHR HQ", "DNxHD 145", "DNxHD 220x" as the plans and checks name them; the codec's name for
// a file whose profile ffprobe does not give.
std::string video_codec_text(const nlohmann::json& video) {
    const std::string codec = video.value("codec_name", "");
    const std::string profile = video.value("profile", "");
    if (codec != "dnxhd" || profile.empty()) {
        return codec_display_name(codec);
    }
    // Only the first five letters are respelled; the rest of the profile, with its leading space,
    // is kept: "DNXHR HQ" becomes "DNxHR HQ".
    if (profile.starts_with("DNXHR")) {
        return "DNxHR" + profile.substr(5);
    }
    const double megabits = number_in(video, "bit_rate") / 1e6;
    if (megabits <= 0) {
        return "DNxHD";
    }
    // The "x" marks 10-bit video, recognised by a "10" in the pixel format's name: yuv422p10le at
    // about 220 Mb/s gives "DNxHD 220x".
    const std::string pix_fmt = video.value("pix_fmt", "");
    return "DNxHD " + std::to_string(nominal_dnxhd_rate(megabits)) +
           (pix_fmt.find("10") != std::string::npos ? "x" : "");
}

// The plan's picture where it is not the source's as it comes: " 1080i25 TFF" kept in fields,
// " deinterlaced", " 29.97 fps" made constant.
std::string planned_picture_text(const ConversionPlan& plan) {
    if (plan.scan != Scan::progressive) {
        return " " + interlaced_text(plan.height, plan.frame_rate, plan.scan);
    }
    // Both parts can apply, giving " deinterlaced 29.97 fps". A progressive plan with neither
    // stays empty, so describe_plan shows the format name alone.
    std::string text;
    if (plan.deinterlaced) {
        text += " deinterlaced";
    }
    if (plan.timing.variable) {
        text += " ";
        text += frame_rate_text(plan.frame_rate);
        text += " fps";
    }
    return text;
}

}  // namespace

// Texts are built by appending: GCC 12 at -O3 takes `" " + std::string(…)` for an overlapping copy
// and -Werror=restrict stops a Release build.
std::string describe_source(const SourceInfo& source) {
    std::string text;
    if (const nlohmann::json* video = video_stream_of(source)) {
        text = video_codec_text(*video);
        text += picture_text(*video, source_video_duration(source));
        text += " · ";
        text += sound_text(source);
    } else {
        text = sound_text(source);
        // Reads the first sound track without testing for it, so a source with no video stream
        // must have sound when it comes here.
        if (const int rate = number_in((*source.audio)["streams"][0], "sample_rate"); rate > 0) {
            text += ' ';
            text += sample_rate_text(rate);
        }
    }
    if (const double duration = source_video_duration(source); duration > 0) {
        text += " · " + format_clock(duration);
    }
    if (const std::string camera = camera_text(source); !camera.empty()) {
        text += " · ";
        text += camera;
    }
    // The text can be empty even when a time is present, because recorded_text gives nothing for a
    // time it cannot turn into local time; the separator is then left out too.
    if (const std::string recorded =
            source.recorded ? recorded_text(*source.recorded, source.recorded_clock) : "";
        !recorded.empty()) {
        text += " · ";
        text += recorded;
    }
    return text;
}

std::string recorded_text(std::chrono::sys_seconds recorded, const RecordedClock& clock) {
    if (clock.zone == ClockZone::utc) {
        return recorded_text(recorded);
    }
    // The clock's reading, "2019-04-24T22:24:00" and its zone, as minutes and date for people.
    const std::string written = recorded_time_text(recorded, clock);
    // The cuts rest on fixed positions in the written form: 10 characters of date, the "T", then 5
    // of hours and minutes. The seconds end at position 19, where the zone begins.
    std::string text = written.substr(0, 10) + " " + written.substr(11, 5);
    if (clock.zone == ClockZone::stated) {
        const std::time_t seconds = static_cast<std::time_t>(recorded.time_since_epoch().count());
        std::tm local{};
        // The offset compared is this machine's at the moment of recording, so summer time counts.
        // A camera at +02:00 shows its zone on a machine that was at +01:00 then; where the
        // offsets agree, the plain local text is used.
        if (!::localtime_r(&seconds, &local) || local.tm_gmtoff != clock.offset.count()) {
            text += " " + written.substr(19);
        } else {
            return recorded_text(recorded);
        }
    }
    return text;
}

std::string recorded_text(std::chrono::sys_seconds recorded) {
    const std::time_t seconds = static_cast<std::time_t>(recorded.time_since_epoch().count());
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) {
        return {};
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::string describe_plan(const ConversionPlan& plan) {
    std::string text = "→ " + format_name(plan) + planned_picture_text(plan);
    if (const std::string sound = plan.kind->planned_sound_text(plan); !sound.empty()) {
        text += " · ";
        text += sound;
    }
    if (plan.estimated_bytes) {
        text += " · about " + human_size(*plan.estimated_bytes);
    }
    for (const auto& track : plan.dropped) {
        text += " · without " + track.kind + " track " + std::to_string(track.number) + " (" +
                track.name + ")";
    }
    return text;
}

std::optional<std::string> unreadable_reason(const SourceInfo& source, const std::string& path) {
    // Encryption is tested first, so it is the reason given even if the probe also found streams.
    if (source.encrypted) {
        return encrypted_reason(path);
    }
    if (video_stream_of(source) != nullptr || is_sound_only(source)) {
        return std::nullopt;
    }
    // The same words convert_video uses for a source it cannot start on.
    if (source.video) {
        // The probe did answer here but listed no picture, and the source is not sound-only
        // either. Without any answer, the probe's own message below is preferred to the general
        // one.
        return "'" + path + "' has no video stream.";
    }
    return source.video_problem.empty() ? "'" + path + "' could not be read."
                                        : source.video_problem;
}

std::vector<std::string> frame_grab_command(const std::string& path, double at_seconds, int width,
                                            int height) {
    char seek[32];
    // Times before the start are raised to 0, and the rest is written to the millisecond: 5.24
    // becomes "5.240".
    std::snprintf(seek, sizeof seek, "%.3f", std::max(0.0, at_seconds));
    // "decrease" makes the given size a box to fit inside: 1920×1080 into 320×320 gives 320×180.
    const std::string fit = "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                            ":force_original_aspect_ratio=decrease";
    std::vector<std::string> command = {config::FFMPEG_PATH, "-nostdin", "-v", "error"};
    const auto input = ffmpeg_input(as_tool_path(path), {"-ss", seek});
    command.insert(command.end(), input.begin(), input.end());
    // One frame, no sound or subtitles, encoded as PNG and written to standard output, which "-"
    // stands for; grab_frame_png takes the picture from there.
    command.insert(command.end(), {"-frames:v", "1", "-an", "-sn", "-vf", fit, "-f", "image2pipe",
                                   "-c:v", "png", "-"});
    return command;
}

Result<std::string> grab_frame_png(const std::string& path, double at_seconds, int width,
                                   int height, std::stop_token stop) {
    RunOptions options;
    options.binary_stdout = true;
    ToolResult result =
        run_captured(frame_grab_command(path, at_seconds, width, height), stop, options);
    if (result.outcome == ToolExit::not_found) {
        return Failure{"FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.",
                       FailureKind::tool_missing};
    }
    // ffmpeg can succeed without writing a frame, for example when the time lies past the end, so
    // empty output counts as a failure too. The message is ffmpeg's own error text, or the
    // outcome's description when that is blank.
    if (result.outcome != ToolExit::succeeded || result.out.empty()) {
        const std::string why = strip(result.err);
        return Failure{"No picture of '" + path +
                       "': " + (why.empty() ? result.description() : why)};
    }
    // A member of a local is not moved by a plain return, so without std::move the PNG bytes would
    // be copied.
    return std::move(result.out);
}

}  // namespace vc
