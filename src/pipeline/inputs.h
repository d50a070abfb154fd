#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

// What the user hands the program, read as items: video files by their names, the folders that
// hold them, web addresses.
namespace vc {

// Whether `name`'s extension is one of the common video containers (case does not matter).
bool is_video_file_name(const std::string& name);

// The video files directly in `directory` (not in its subdirectories), sorted by name, as paths
// under `directory`.
std::vector<std::string> video_files_in(const std::string& directory);

// Whether `name` is named as this program names its outputs: "…_DR_compatible.mov", or with a
// counter "…_DR_compatible_2.mov".
bool is_output_name(const std::string& name);

// The video files of a folder to convert, and how many were left out as already converted.
struct FolderVideos {
    std::vector<std::string> files;
    std::size_t already_converted = 0;
};

// video_files_in(directory) without the outputs of earlier runs: files with an output's name
// (is_output_name) whose video is already DNxHR or DNxHD and whose sound is PCM. Only those names
// are probed, one ffprobe run each; a file that cannot be probed is kept.
FolderVideos videos_to_convert_in(const std::string& directory, std::stop_token stop = {});

// "Skipped 3 files that are already converted." ("Skipped 1 file that is …").
std::string skipped_text(std::size_t count);

// Whether `text` is a web address ("http://…" or "https://…").
bool is_web_address(const std::string& text);

}  // namespace vc
