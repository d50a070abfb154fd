#pragma once

#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace vc {

// The first video stream of `file_path` as ffprobe describes it ({"streams": [...]}), or nothing
// after an error line (on `console`) when the probe failed. Throws when ffprobe cannot be run at
// all or its answer is not JSON.
std::optional<nlohmann::json> get_video_info(const std::string& file_path,
                                             std::stop_token stop = {},
                                             std::ostream& console = std::cerr);

// The first audio stream of `file_path`, like get_video_info.
std::optional<nlohmann::json> get_audio_info(const std::string& file_path,
                                             std::stop_token stop = {},
                                             std::ostream& console = std::cerr);

using StreamInfo = std::optional<nlohmann::json>;

// get_video_info and get_audio_info, run at once: each is mostly ffprobe starting up, a fixed cost
// of every conversion. The audio probe's lines follow the video probe's, as if the two had run one
// after the other; a failure either throws is thrown here.
std::pair<StreamInfo, StreamInfo> probe_streams(const std::string& file_path,
                                                std::stop_token stop = {});

// The container's duration in seconds, or nothing after an error line.
std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop = {});

// Parses the duration text ffprobe prints; nothing when it is not a finite number.
std::optional<double> parse_duration(const std::string& text);

}  // namespace vc
