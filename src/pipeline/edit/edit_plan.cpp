#include "pipeline/edit/edit_kind.h"

#include <cmath>
#include <stdexcept>

#include "pipeline/convert/plan.h"
#include "pipeline/media/picture.h"

namespace vc {
namespace {

const std::string& profile_for(const std::string& quality_level, double height) {
    const auto level = config::DNXHD_PROFILES.find(quality_level);
    if (level == config::DNXHD_PROFILES.end()) {
        throw std::invalid_argument("Unknown quality level: '" + quality_level + "'");
    }
    return level->second.at(height > 1080 ? "1440p" : "1080p");
}

// A .mov keeps make and model as its own tags, but QuickTime keys ("com.apple.quicktime.make")
// survive only in the mdta form.
std::vector<std::string> metadata_arguments(const SourceInfo& source) {
    std::vector<std::string> arguments = recording_metadata_arguments(source);
    if (source.quicktime_keys) {
        arguments.insert(arguments.end(), {"-movflags", "use_metadata_tags"});
        arguments.insert(arguments.end(), WITHOUT_BRAND_TAGS.begin(), WITHOUT_BRAND_TAGS.end());
    }
    return arguments;
}

std::string picture_size(const ConversionPlan& plan) {
    return std::to_string(plan.width) + "×" + std::to_string(plan.height);
}

// Interlaced DNxHD for a 1920×1080 source at 25 or 29.97 frames/s, the only pictures it codes in
// fields; any other interlaced source is deinterlaced, so that its fields are not taken for combed
// frames. `ten_bit` asks for the 10-bit rate.
void plan_interlaced(ConversionPlan& plan, const std::string& quality_level, Scan scan,
                     bool ten_bit) {
    // 120 and 145 have no 10-bit form: 10 bits take the archive level's rates.
    const bool deep = ten_bit || quality_level == "archive";
    const auto [pal_rate, ntsc_rate] =
        config::DNXHD_INTERLACED_RATES.at(deep ? "archive" : quality_level);
    const bool pal = std::abs(plan.frame_rate - 25) < 0.01;
    const bool ntsc = std::abs(plan.frame_rate - 30000.0 / 1001) < 0.01;
    const bool top_first = scan == Scan::top_field_first;
    if (plan.width == 1920 && plan.height == 1080 && (pal || ntsc)) {
        plan.profile = config::DNXHD_PROFILE;
        plan.dnxhd_rate = pal ? pal_rate : ntsc_rate;
        plan.pix_fmt = deep ? "yuv422p10le" : config::DEFAULT_VIDEO_PIX_FMT;
        plan.scan = scan;
        // scale=interl=1 resamples the chroma of each field on its own, so that 4:2:0 to 4:2:2
        // does not smear one field's colour into the other.
        plan.video_arguments = {"-b:v",   std::to_string(plan.dnxhd_rate) + "M",
                                "-flags", "+ildct",
                                "-top",   top_first ? "1" : "0",
                                "-vf",    "scale=interl=1"};
        plan.notes.push_back("Interlaced source (" + scan_text(scan) + "): encoding as " +
                             edit_format_name(plan) + " " + picture_size(plan) +
                             "i to keep its fields.");
        return;
    }
    plan.deinterlaced = true;
    plan.video_arguments = {"-vf", std::string("bwdif=mode=send_frame:parity=") +
                                       (top_first ? "tff" : "bff") + ":deint=all"};
    plan.notes.push_back("Interlaced source (" + scan_text(scan) + ", " + picture_size(plan) +
                         " at " + frame_rate_text(plan.frame_rate) +
                         " fps): deinterlaced, as only 1920×1080 at 25 or 29.97 fps can stay "
                         "interlaced (as DNxHD).");
}

// The nearest whole number to num / den, for positive numbers.
int nearest(long num, long den) {
    return static_cast<int>((2 * num + den) / (2 * den));
}

// A picture smaller than DNxHR codes is scaled up, shape kept, to the smallest even size that it
// takes. ffmpeg's "-2" gives the other side the same rounding, from the picture it is handed.
void fit_dnxhr_minimum(ConversionPlan& plan, const nlohmann::json& video) {
    const int width = plan.width;
    const int height = plan.height;
    if (width <= 0 || height <= 0 ||
        (width >= config::DNXHR_MIN_WIDTH && height >= config::DNXHR_MIN_HEIGHT)) {
        return;
    }
    plan.unscaled_width = width;
    plan.unscaled_height = height;
    // The side that needs the larger factor reaches its minimum; the other follows the shape.
    if (static_cast<long>(config::DNXHR_MIN_WIDTH) * height >=
        static_cast<long>(config::DNXHR_MIN_HEIGHT) * width) {
        plan.width = config::DNXHR_MIN_WIDTH;
        plan.height = 2 * nearest(static_cast<long>(plan.width) * height, 2L * width);
        add_video_filter(plan, "scale=" + std::to_string(plan.width) + ":-2");
    } else {
        plan.height = config::DNXHR_MIN_HEIGHT;
        plan.width = 2 * nearest(static_cast<long>(plan.height) * width, 2L * height);
        add_video_filter(plan, "scale=-2:" + std::to_string(plan.height));
    }
    // The scaler would give the pixels the shape the even sides leave; they keep the source's.
    const auto pixels = shown_pixel_aspect(video).value_or(std::pair{1, 1});
    add_video_filter(
        plan, "setsar=" + std::to_string(pixels.first) + "/" + std::to_string(pixels.second));
    plan.notes.push_back("The picture (" + std::to_string(width) + "×" + std::to_string(height) +
                         ") is smaller than DNxHR codes (" +
                         std::to_string(config::DNXHR_MIN_WIDTH) + "×" +
                         std::to_string(config::DNXHR_MIN_HEIGHT) +
                         " at least): scaling it up to " + picture_size(plan) + ".");
}

}  // namespace

std::string edit_format_name(const ConversionPlan& plan) {
    return config::format_display_name(plan.profile, plan.dnxhd_rate, plan.pix_fmt);
}

void plan_edit(ConversionPlan& plan, const SourceInfo& source, const nlohmann::json& video,
               const std::string& quality_level, const std::string& audio_codec) {
    plan.profile = profile_for(quality_level, plan.height);
    plan.pix_fmt = config::pix_fmt_for_profile(plan.profile);
    const bool table_is_8_bit = plan.pix_fmt == config::DEFAULT_VIDEO_PIX_FMT;
    // An 8-bit profile would flatten an HDR picture into banding, and take from log footage the
    // latitude it was shot for; the 10-bit ones keep it.
    const std::string transfer = video.value("color_transfer", "");
    const char* hdr = transfer == "arib-std-b67" ? "HLG" : transfer == "smpte2084" ? "PQ" : nullptr;
    const int depth = video_bit_depth(video);
    const bool keep_depth = table_is_8_bit && (hdr || depth > 8);
    if (const Scan scan = picture_scan(video); scan != Scan::progressive) {
        plan_interlaced(plan, quality_level, scan, keep_depth);
    }
    fit_dnxhr_minimum(plan, video);
    if (keep_depth && plan.profile != config::DNXHD_PROFILE) {
        plan.profile = config::HDR_PROFILE;
        plan.pix_fmt = config::pix_fmt_for_profile(plan.profile);
    }
    if (keep_depth) {
        plan.notes.push_back((hdr ? std::string("HDR source (") + hdr + ")"
                                  : std::to_string(depth) + "-bit source") +
                             ": encoding as " + edit_format_name(plan) +
                             " 10-bit to keep its bit depth.");
    }
    plan.maps = {"-map", stream_selector(video, "v", 0)};
    plan.metadata = metadata_arguments(source);
    if (source.audio && source.audio->is_object() && source.audio->contains("streams") &&
        (*source.audio)["streams"].is_array()) {
        std::size_t position = 0;
        for (const auto& track : (*source.audio)["streams"]) {
            // A track cut off before its first packet (half a transport stream) has no sound to
            // give, and ffmpeg would refuse the whole job for it.
            if (number_in(track, "sample_rate") <= 0 || number_in(track, "channels") <= 0) {
                ++position;
                continue;
            }
            // Mapped, a track that nothing decodes would fail the whole file.
            if (!is_decodable(track)) {
                plan.dropped.push_back({"sound", static_cast<int>(++position),
                                        track_codec_name(track), "no decoder reads it"});
                continue;
            }
            plan.maps.insert(plan.maps.end(), {"-map", stream_selector(track, "a", position++)});
            // A deep source (a recorder's 24-bit PCM, 24-bit FLAC) keeps its depth.
            const bool deep =
                audio_source_bits(track) > 16 && audio_codec == config::DEFAULT_AUDIO_CODEC;
            plan.audio_codecs.push_back(deep ? config::DEEP_AUDIO_CODEC : audio_codec);
            plan.sound.push_back(
                {number_in(track, "sample_rate"), number_in(track, "channels"), deep ? 24 : 16});
        }
    }
    plan_data_tracks(plan, source);
    if (plan.duration > 0 && plan.frame_rate > 0 && plan.width > 0 && plan.height > 0) {
        plan.estimated_bytes =
            estimate_output_bytes(plan.profile, plan.width, plan.height, plan.frame_rate,
                                  plan.duration, plan.sound, plan.dnxhd_rate);
    }
}

}  // namespace vc
