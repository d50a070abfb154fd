#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "pipeline/result.h"

namespace vc {

// Downloads the video behind `url` with yt-dlp into `output_dir` (the working directory when
// absent) and returns the downloaded file's path, or the reason it failed after an error line.
Result<std::string> download_video(
    const std::string& url, const std::optional<std::string>& output_dir = std::nullopt,
    const std::optional<std::string>& cookies_from_browser = std::nullopt,
    std::stop_token stop = {});

}  // namespace vc
