/*
 * Decides how a probed source is to be encoded: its profile and pixel format, the streams ffmpeg
 * maps, a codec for each mapped audio track and an estimate of the output's size. The order
 * matters in plan_conversion: quality level and height pick the profile, an HDR transfer may
 * replace it, and only then are pixel format and size derived from it. A missing video stream or
 * unknown quality level throws, while an unknown frame rate or duration stays 0 and merely leaves
 * the estimate out.
 */
#include "pipeline/plan.h"

#include <stdexcept>

namespace vc {
namespace {

// The limit is exclusive: a height of 1080 still takes the "1080p" entry, 1081 or 2160 the "1440p"
// one. The reference returned points into the config table.
const std::string& profile_for(const std::string& quality_level, double height) {
    const auto level = config::DNXHD_PROFILES.find(quality_level);
    if (level == config::DNXHD_PROFILES.end()) {
        throw std::invalid_argument("Unknown quality level: '" + quality_level + "'");
    }
    return level->second.at(height > 1080 ? "1440p" : "1080p");
}

// Prefers the stream's index in the whole file, so index 2 gives "0:2". Without an integer index
// it counts within the type: the second audio track becomes "0:a:1".
std::string stream_selector(const nlohmann::json& stream, const char* type, std::size_t position) {
    const auto index = stream.find("index");
    if (index != stream.end() && index->is_number_integer()) {
        return "0:" + std::to_string(index->get<int>());
    }
    return std::string("0:") + type + ":" + std::to_string(position);
}

// The first rate above zero wins; 0 means that neither field gave one.
double frame_rate_of(const nlohmann::json& video) {
    for (const char* key : {"r_frame_rate", "avg_frame_rate"}) {
        if (const double rate = rate_in(video, key); rate > 0) {
            return rate;
        }
    }
    return 0;
}

}  // namespace

std::string format_name(const ConversionPlan& plan) {
    return config::profile_display_name(plan.profile);
}

// The pointer refers into `source`, so it must not outlive it or be kept across a change to it.
const nlohmann::json* video_stream_of(const SourceInfo& source) {
    if (!source.video || !source.video->is_object()) {
        return nullptr;
    }
    const auto streams = source.video->find("streams");
    if (streams == source.video->end() || !streams->is_array() || streams->empty()) {
        return nullptr;
    }
    return &(*streams)[0];
}

// The video stream's own duration goes before the container's, which may also cover longer sound.
// Text that is unreadable, zero or negative falls through to the container's; 0 means unknown.
double source_video_duration(const SourceInfo& source) {
    if (const auto* video = video_stream_of(source)) {
        if (const auto it = video->find("duration"); it != video->end() && it->is_string()) {
            if (const auto seconds = parse_duration(it->get<std::string>());
                seconds && *seconds > 0) {
                return *seconds;
            }
        }
    }
    return source.duration.value_or(0);
}

ConversionPlan plan_conversion(const SourceInfo& source, const std::string& quality_level,
                               const std::string& audio_codec) {
    const nlohmann::json* found = video_stream_of(source);
    if (!found) {
        throw std::invalid_argument("The source has no video stream to plan for.");
    }
    const nlohmann::json& video = *found;
    ConversionPlan plan;
    plan.width = number_in(video, "width");
    plan.height = number_in(video, "height");
    plan.frame_rate = frame_rate_of(video);
    plan.duration = source_video_duration(source);
    // ffprobe writes the picture size as numbers; anything else is an answer we do not understand
    // (at() and get() throw for it).
    plan.profile = profile_for(quality_level, video.at("height").get<double>());
    // An 8-bit profile would flatten an HDR picture into banding; the 10-bit HQX keeps it.
    const std::string transfer = video.value("color_transfer", "");
    const char* hdr = transfer == "arib-std-b67" ? "HLG" : transfer == "smpte2084" ? "PQ" : nullptr;
    // Only a profile with the default pixel format is replaced; one that already has another
    // format stays as chosen.
    if (hdr && config::pix_fmt_for_profile(plan.profile) == config::DEFAULT_VIDEO_PIX_FMT) {
        plan.profile = config::HDR_PROFILE;
        plan.notes.push_back(std::string("HDR source (") + hdr + "): encoding as " +
                             config::profile_display_name(plan.profile) +
                             " 10-bit to keep its bit depth.");
    }
    // Looked up after the HDR switch, or the format could belong to the profile just replaced.
    plan.pix_fmt = config::pix_fmt_for_profile(plan.profile);
    plan.maps = {"-map", stream_selector(video, "v", 0)};
    if (source.audio && source.audio->is_object() && source.audio->contains("streams") &&
        (*source.audio)["streams"].is_array()) {
        std::size_t position = 0;
        for (const auto& track : (*source.audio)["streams"]) {
            // A track cut off before its first packet (half a transport stream) has no sound to
            // give, and ffmpeg would refuse the whole job for it.
            if (number_in(track, "sample_rate") <= 0 || number_in(track, "channels") <= 0) {
                // Skipped tracks still count, or the "0:a:N" fallback would name the wrong one:
                // with the first of two tracks empty, the second is still "0:a:1".
                ++position;
                continue;
            }
            plan.maps.insert(plan.maps.end(), {"-map", stream_selector(track, "a", position++)});
            // A deep source (a recorder's 24-bit PCM, 24-bit FLAC) keeps its depth.
            const bool deep =
                audio_source_bits(track) > 16 && audio_codec == config::DEFAULT_AUDIO_CODEC;
            // `audio_codecs` and `sound` each gain one entry per mapped track, so an entry's place
            // is the output track's number. A codec other than the default is kept even for a deep
            // source.
            plan.audio_codecs.push_back(deep ? config::DEEP_AUDIO_CODEC : audio_codec);
            plan.sound.push_back(
                {number_in(track, "sample_rate"), number_in(track, "channels"), deep ? 24 : 16});
        }
    }
    if (plan.duration > 0 && plan.frame_rate > 0 && plan.width > 0 && plan.height > 0) {
        plan.estimated_bytes = estimate_output_bytes(plan.profile, plan.width, plan.height,
                                                     plan.frame_rate, plan.duration, plan.sound);
    }
    return plan;
}

}  // namespace vc
