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

// Where the converted `input_file_path` goes: `output_dir` joined with the input's name without
// its last extension, then `suffix` and `new_extension`; `prefix` goes in front when the output
// would land in the input's own directory.
std::string generate_output_path(const std::string& input_file_path, const std::string& output_dir,
                                 const std::string& suffix = "_DR_compatible",
                                 const std::string& prefix = "recoded_",
                                 const std::string& new_extension = ".mov");

// The first path nothing stands at (links are followed, so a broken link counts as free):
// `base_path` itself, else base_1, base_2, …, always counted from `base_path`. `on_taken` is told
// of each candidate tried after a taken one.
std::string first_free_path(const std::string& base_path,
                            const std::function<void(const std::string& next)>& on_taken = {});

// `path` split at the last extension of its last component: ("dir/clip", ".mp4"). Leading dots
// of a name never start an extension.
std::pair<std::string, std::string> split_extension(const std::string& path);

// `path` as an argument a tool cannot mistake for an option: "./" goes in front of a relative
// path that begins with "-".
std::string as_tool_path(const std::string& path);

// Parses the duration text ffprobe prints; nothing when it is not a finite number.
std::optional<double> parse_duration(const std::string& text);

}  // namespace vc
