#include "pipeline/upload/upload_plan.h"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "pipeline/convert/plan.h"

namespace vc {
namespace {

struct QualityLevel {
    int sdr_crf;
    int hdr_crf;            // x265's scale sits about five steps above x264's for the same picture
    double bits_per_pixel;  // of the ceiling, per pixel and frame
};

const QualityLevel& level_of(const std::string& quality_level) {
    static const std::map<std::string, QualityLevel> levels = {
        {"low", {23, 26, 0.10}},
        {"medium", {20, 23, 0.14}},
        {"high", {18, 21, 0.18}},
        {"archive", {16, 19, 0.24}},
    };
    const auto level = levels.find(quality_level);
    if (level == levels.end()) {
        throw std::invalid_argument("Unknown quality level: '" + quality_level + "'");
    }
    return level->second;
}

// A colour tag of the source that the encoders take as it is; `fallback` for none, "unknown" or a
// tag outside what a player of the copy expects.
std::string colour_tag(const nlohmann::json& video, const char* key,
                       const std::set<std::string>& known, const std::string& fallback) {
    const std::string tag = video.value(key, "");
    return known.contains(tag) ? tag : fallback;
}

struct Colours {
    std::string primaries;
    std::string transfer;
    std::string matrix;
};

Colours colours_of(const nlohmann::json& video, bool hdr) {
    const std::string primaries = hdr ? "bt2020" : "bt709";
    const std::string matrix = hdr ? "bt2020nc" : "bt709";
    return {
        colour_tag(video, "color_primaries", {"bt709", "bt2020", "smpte170m", "bt470bg"},
                   primaries),
        colour_tag(video, "color_transfer",
                   {"bt709", "smpte170m", "smpte2084", "arib-std-b67", "iec61966-2-1"}, "bt709"),
        colour_tag(video, "color_space", {"bt709", "bt2020nc", "smpte170m", "bt470bg"}, matrix)};
}

std::string kilobits(std::uint64_t bits_per_second) {
    return std::to_string((bits_per_second + 999) / 1000) + "k";
}

}  // namespace

int upload_crf(const std::string& quality_level, bool hdr) {
    const QualityLevel& level = level_of(quality_level);
    return hdr ? level.hdr_crf : level.sdr_crf;
}

std::uint64_t upload_video_max_rate(const std::string& quality_level, int width, int height,
                                    double frame_rate) {
    // An unknown rate is taken as 60 frames/s, so that the ceiling still holds.
    const double rate = frame_rate > 0 ? frame_rate : 60;
    return static_cast<std::uint64_t>(
        std::ceil(level_of(quality_level).bits_per_pixel * width * height * rate));
}

std::uintmax_t estimate_upload_bytes(std::uint64_t video_max_rate, double frame_rate,
                                     double duration, bool with_sound) {
    // The encoder may run ahead of the ceiling by a whole buffer (twice the ceiling); the AAC
    // encoder keeps its rate only on average, hence the margin on the sound.
    const double video = (video_max_rate * duration + 2.0 * video_max_rate) / 8;
    const double sound = with_sound ? 1.05 * UPLOAD_AUDIO_BIT_RATE * (duration + 1) / 8 : 0;
    const double container = 65536 + std::ceil(duration * frame_rate) * 32;
    return static_cast<std::uintmax_t>(std::ceil(video + sound + container));
}

std::string upload_format_name(const std::string& profile) {
    return profile == "main10" ? "H.265 Main 10" : "H.264 High";
}

void plan_upload(ConversionPlan& plan, const SourceInfo& source, const nlohmann::json& video,
                 const std::string& quality_level) {
    const std::string transfer = video.value("color_transfer", "");
    const bool hdr = transfer == "smpte2084" || transfer == "arib-std-b67";
    const int crf = upload_crf(quality_level, hdr);
    const std::uint64_t max_rate =
        upload_video_max_rate(quality_level, plan.width, plan.height, plan.frame_rate);
    const Colours colours = colours_of(video, hdr);
    plan.video_codec = hdr ? "libx265" : "libx264";
    plan.profile = hdr ? "main10" : "high";
    plan.pix_fmt = hdr ? "yuv420p10le" : "yuv420p";
    // A keyframe every half second, each starting a closed group, lets a site cut the copy into
    // segments for streaming without re-encoding across them.
    const int group = std::max(
        1, static_cast<int>(std::lround((plan.frame_rate > 0 ? plan.frame_rate : 25) / 2)));
    plan.video_arguments = {"-preset",
                            hdr ? UPLOAD_X265_PRESET : UPLOAD_X264_PRESET,
                            "-crf",
                            std::to_string(crf),
                            "-maxrate",
                            kilobits(max_rate),
                            "-bufsize",
                            kilobits(2 * max_rate),
                            "-g",
                            std::to_string(group),
                            "-keyint_min",
                            std::to_string(group),
                            "-flags",
                            "+cgop",
                            "-bf",
                            "2",
                            "-color_primaries",
                            colours.primaries,
                            "-color_trc",
                            colours.transfer,
                            "-colorspace",
                            colours.matrix};
    if (const Scan scan = picture_scan(video); scan != Scan::progressive) {
        plan.deinterlaced = true;
        plan.video_arguments.insert(
            plan.video_arguments.end(),
            {"-vf", std::string("bwdif=mode=send_frame:parity=") +
                        (scan == Scan::top_field_first ? "tff" : "bff") + ":deint=all"});
    }
    if (hdr) {
        // Sites read HDR from the stream's own signalling, not only from the container's tags.
        plan.video_arguments.insert(
            plan.video_arguments.end(),
            {"-tag:v", "hvc1", "-x265-params",
             "colorprim=" + colours.primaries + ":transfer=" + colours.transfer +
                 ":colormatrix=" + colours.matrix + ":log-level=error"});
    }
    // An .mp4 keeps the camera's make and model only as metadata keys. A second -movflags would
    // replace the first, so both flags go in one.
    plan.metadata = recording_metadata_arguments(source);
    plan.metadata.insert(plan.metadata.end(), WITHOUT_BRAND_TAGS.begin(), WITHOUT_BRAND_TAGS.end());
    plan.container_arguments = {"-movflags", "+faststart+use_metadata_tags"};

    plan.maps = {"-map", stream_selector(video, "v", 0)};
    std::size_t usable_tracks = 0;
    if (source.audio && source.audio->is_object() && source.audio->contains("streams") &&
        (*source.audio)["streams"].is_array()) {
        std::size_t position = 0;
        for (const auto& track : (*source.audio)["streams"]) {
            const bool usable = number_in(track, "sample_rate") > 0 &&
                                number_in(track, "channels") > 0 && is_decodable(track);
            if (usable && ++usable_tracks == 1) {
                plan.maps.insert(plan.maps.end(), {"-map", stream_selector(track, "a", position)});
            }
            ++position;
        }
    }
    if (usable_tracks > 0) {
        plan.audio_codecs = {"aac"};
        plan.audio_arguments = {"-b:a", kilobits(UPLOAD_AUDIO_BIT_RATE),
                                "-ar",  std::to_string(UPLOAD_AUDIO_SAMPLE_RATE),
                                "-ac",  std::to_string(UPLOAD_AUDIO_CHANNELS)};
        plan.sound = {{UPLOAD_AUDIO_SAMPLE_RATE, UPLOAD_AUDIO_CHANNELS, 16}};
    }
    if (usable_tracks > 1) {
        plan.notes.push_back("Upload copy: keeping the first of " + std::to_string(usable_tracks) +
                             " sound tracks, as video sites play only one.");
    }
    if (plan.duration > 0 && plan.frame_rate > 0 && plan.width > 0 && plan.height > 0) {
        plan.estimated_bytes =
            estimate_upload_bytes(max_rate, plan.frame_rate, plan.duration, usable_tracks > 0);
    }
}

}  // namespace vc
