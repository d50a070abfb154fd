#pragma once

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

namespace vc {

// How many packets of the video stream are decoded to read the scan of its first pictures.
inline constexpr int FIRST_FRAMES_READ = 6;

// The scan flags of the pictures the first FIRST_FRAMES_READ packets of `file_path`'s first video
// stream (a cover picture aside) decode to, in order, as ffprobe names them:
// [{"interlaced_frame": 1, "top_field_first": 1}, …]. Empty when none can be read. Decoded in
// the program itself, which costs a fraction of an ffprobe run.
nlohmann::json first_pictures_scan(const std::string& file_path, std::stop_token stop = {});

}  // namespace vc
