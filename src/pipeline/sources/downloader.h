#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "pipeline/base/console.h"
#include "pipeline/base/result.h"
#include "pipeline/tools/progress.h"

namespace vc {

// Downloads the video behind `url` with yt-dlp into `output_dir` (the working directory when
// absent) and returns the downloaded file's path, or the reason it failed after an error line.
// `on_progress` is called, on the calling thread, for each progress report while yt-dlp runs.
Result<std::string> download_video(
    const std::string& url, const std::optional<std::string>& output_dir = std::nullopt,
    const std::optional<std::string>& cookies_from_browser = std::nullopt,
    std::stop_token stop = {},
    const std::function<void(const DownloadProgress& progress)>& on_progress = {},
    Console& console = standard_console());

// One line of yt-dlp's standard output read as a progress report, or std::nullopt when it is not
// one.
std::optional<DownloadProgress> parse_download_progress(std::string_view line);

}  // namespace vc
