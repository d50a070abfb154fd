#pragma once

#include <stop_token>
#include <string>

#include "pipeline/config.h"

namespace vc {

// Converts one local video into a DNxHR QuickTime file in `output_dir`, named by
// generate_output_path with a free-name counter. Returns true when ffmpeg succeeded, false after
// its error lines on every failure it expects; throws on the rest (unreadable probe answers, an
// unknown quality level). A stop request ends ffmpeg and returns false.
bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level = config::DEFAULT_QUALITY_LEVEL,
                   const std::string& video_codec = config::DEFAULT_VIDEO_CODEC,
                   const std::string& audio_codec = config::DEFAULT_AUDIO_CODEC,
                   const std::string& output_suffix = config::OUTPUT_SUFFIX,
                   const std::string& output_prefix = config::OUTPUT_PREFIX,
                   const std::string& output_ext = config::DEFAULT_CONTAINER,
                   std::stop_token stop = {});

// The same with the defaults and a stop token, for callers that can cancel.
inline bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                          const std::string& quality_level, std::stop_token stop) {
    return convert_video(input_file_path, output_dir, quality_level, config::DEFAULT_VIDEO_CODEC,
                         config::DEFAULT_AUDIO_CODEC, config::OUTPUT_SUFFIX, config::OUTPUT_PREFIX,
                         config::DEFAULT_CONTAINER, std::move(stop));
}

// The first free name for `base_path`: itself, else base_1, base_2, … (a warning line for each
// taken one).
std::string free_output_path(const std::string& base_path);

// The name of the progress file ffmpeg writes into the working directory.
inline constexpr const char* PROGRESS_FILE_PATH = "ffmpeg_progress.log";

}  // namespace vc
