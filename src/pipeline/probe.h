#pragma once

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

// The container's duration in seconds, or nothing after an error line.
std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop = {},
                                         std::ostream& console = std::cerr);

using StreamInfo = std::optional<nlohmann::json>;

// What the probes learnt about a source. `video_problem` says why the video probe gave nothing:
// ffprobe's own explanation ("clip.mp4: Invalid data found when processing input") where it gave
// one.
struct SourceInfo {
    StreamInfo video;
    StreamInfo audio;
    std::optional<double> duration;  // only when asked for
    std::string video_problem;
};

// get_video_info and get_audio_info (and get_video_duration, with `with_duration`) run at once:
// each is mostly ffprobe starting up, a fixed cost of every conversion. Their lines come out as if
// they had run one after the other: the duration's, the video's, the audio's. A failure any of
// them throws is thrown here.
SourceInfo probe_source(const std::string& file_path, bool with_duration,
                        std::stop_token stop = {});

// The two stream probes of probe_source.
std::pair<StreamInfo, StreamInfo> probe_streams(const std::string& file_path,
                                                std::stop_token stop = {});

// Parses the duration text ffprobe prints; nothing when it is not a finite number.
std::optional<double> parse_duration(const std::string& text);

}  // namespace vc
