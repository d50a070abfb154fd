// yt-dlp's progress lines, which carry whatever the site and yt-dlp make of a download: any line
// reads as a report or as nothing, and a report's figures stay where the progress bar can use
// them.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/sources/downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto progress = vc::parse_download_progress(line);
    if (!progress) {
        return 0;
    }
    if (progress->fraction && (!std::isfinite(*progress->fraction) || *progress->fraction < 0 ||
                               *progress->fraction > 1)) {
        std::abort();
    }
    if (progress->seconds_left &&
        (!std::isfinite(*progress->seconds_left) || *progress->seconds_left < 0)) {
        std::abort();
    }
    return 0;
}
