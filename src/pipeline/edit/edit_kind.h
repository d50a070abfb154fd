#pragma once

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/base/result.h"
#include "pipeline/convert/converter.h"
#include "pipeline/output_kind.h"

// The copy to edit in Resolve: DNxHR (DNxHD for interlaced 1080) with PCM sound in a QuickTime
// file named "…_DR_compatible.mov"; of a source with sound only, PCM in "…_DR_compatible.wav".
namespace vc {

const OutputKind& edit_kind();

// convert_video making the editing copy with these codecs and this name.
Result<ConvertedFile> convert_video(
    const std::string& input_file_path, const std::string& output_dir,
    const std::string& quality_level = config::DEFAULT_QUALITY_LEVEL,
    const std::string& video_codec = config::DEFAULT_VIDEO_CODEC,
    const std::string& audio_codec = config::DEFAULT_AUDIO_CODEC,
    const std::string& output_suffix = config::OUTPUT_SUFFIX,
    const std::string& output_prefix = config::OUTPUT_PREFIX,
    const std::string& output_ext = config::DEFAULT_CONTAINER, std::stop_token stop = {});

// The same with the defaults and a stop token, for callers that can cancel.
Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const std::string& quality_level,
                                    std::stop_token stop);

// Fills `plan` (whose size, rate and duration are already set) with the editing copy of
// `source`, whose video stream is `video`. Throws std::invalid_argument for an unknown quality
// level.
void plan_edit(ConversionPlan& plan, const SourceInfo& source, const nlohmann::json& video,
               const std::string& quality_level, const std::string& audio_codec);

// "DNxHR SQ", "DNxHR HQX", "DNxHD 145", "DNxHD 220x".
std::string edit_format_name(const ConversionPlan& plan);

// Reads `path` with one ffprobe run and checks it against `expected`: a DNxHR video stream of the
// promised profile (or DNxHD at the promised bit rate) and pixel format at a constant frame rate,
// coded in the promised scan (read from its first decoded frame), the promised PCM tracks, and the
// source's recording date as its creation_time. The reason of a failure says what is wrong. A
// duration more than one frame or 0.1 s (whichever is larger) short of the source's does not fail
// the file but adds to `warnings` how far ("2.3 s shorter than its source").
Result<OutputSummary> check_edit_output(const std::string& path, const ExpectedOutput& expected,
                                        std::vector<std::string>& warnings,
                                        std::stop_token stop = {});

// "Checked: DNxHR SQ 1920×1080, 29.97 fps constant, 2 PCM tracks (16-bit), 0:42, 1.4 GB."; for
// interlaced output "Checked: DNxHD 145 1920×1080i, 29.97 fps, bottom field first, …", and with
// "deinterlaced, " before the sound for a deinterlaced one.
std::string edit_summary_line(const OutputSummary& summary);

// The editing copy of a sound-only source (plan.sound_only, duration set): its first sound track
// that a decoder reads, as PCM in a .wav, 24-bit where the source has more than 16 bits, else
// 16-bit, at its rate and channels. Every later track is left out (in `plan.dropped`): a WAV file
// holds one.
void plan_edit_sound(ConversionPlan& plan, const SourceInfo& source,
                     const std::string& audio_codec);

// "PCM 16-bit WAV", "PCM 24-bit WAV".
std::string edit_sound_format_name(const ConversionPlan& plan);

// ffmpeg's output options of a plan_edit_sound plan.
std::vector<std::string> edit_sound_arguments(const ConversionPlan& plan);

// Reads the .wav at `path` back: a WAV file holding one track of the promised PCM codec, sample
// rate and channels. A length more than 0.1 s short of the source's does not fail the file but
// adds to `warnings` how far.
Result<OutputSummary> check_edit_sound(const std::string& path, const ExpectedOutput& expected,
                                       std::vector<std::string>& warnings,
                                       std::stop_token stop = {});

// "Checked: PCM 16-bit WAV, 48 kHz stereo, 3:12, 36.9 MB."
std::string edit_sound_summary_line(const OutputSummary& summary);

}  // namespace vc
