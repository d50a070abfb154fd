#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "pipeline/media/probe.h"

// The upload copy of an edited master: H.264 (H.265 Main 10 for HDR) with AAC in an .mp4 that a
// player can start before it has all of it.
namespace vc {

struct ConversionPlan;

// The encoder settings of the upload copy that do not depend on the source.
inline constexpr int UPLOAD_AUDIO_BIT_RATE = 320000;
inline constexpr int UPLOAD_AUDIO_SAMPLE_RATE = 48000;
inline constexpr int UPLOAD_AUDIO_CHANNELS = 2;
// Fast enough to keep a 1080p25 copy at real time on two cores; slower presets gain a few per cent
// of size that the upload's own recompression takes away again.
inline const std::string UPLOAD_X264_PRESET = "veryfast";
inline const std::string UPLOAD_X265_PRESET = "faster";

// The constant rate factor of a quality level: lower is better. Throws std::invalid_argument for
// an unknown level.
int upload_crf(const std::string& quality_level, bool hdr);

// The most bits per second the picture may take at a quality level: the ceiling that makes the
// size estimate an upper bound, and keeps a still-busy picture from swelling the file.
std::uint64_t upload_video_max_rate(const std::string& quality_level, int width, int height,
                                    double frame_rate);

// At most how many bytes the upload copy takes: the picture at its ceiling plus the buffer it may
// run ahead, the sound at its rate, and the container.
std::uintmax_t estimate_upload_bytes(std::uint64_t video_max_rate, double frame_rate,
                                     double duration, bool with_sound);

// Fills `plan` (whose size, rate and duration are already set) with the upload copy of `source`,
// whose video stream is `video`.
void plan_upload(ConversionPlan& plan, const SourceInfo& source, const nlohmann::json& video,
                 const std::string& quality_level);

// "H.264 High", "H.265 Main 10".
std::string upload_format_name(const std::string& profile);

}  // namespace vc
