/*
 * Ignores its arguments and returns nullopt on every call, without downloading anything.
 */
#include "downloader.h"

namespace vc {

std::optional<std::string> download_video(const std::string&, const std::optional<std::string>&,
                                          const std::optional<std::string>&, std::stop_token) {
    return std::nullopt;
}

}  // namespace vc
