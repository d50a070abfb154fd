#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vc {

// An environment as exec takes it: "NAME=value" entries.
using Environment = std::vector<std::string>;

// The program's own environment as it is now.
Environment current_environment();

// Whether the variable `name` makes ffmpeg or ffprobe do what their command does not say:
// FFREPORT (a report file written anywhere), AV_LOG_FORCE_* (colour codes in the log the program
// reads), FFMPEG_DATADIR and AVCONV_DATADIR (preset files), IPFS_GATEWAY and IPFS_PATH (a gateway
// to fetch from), FREI0R_PATH and LADSPA_PATH (plugin libraries that filters load).
bool is_ffmpeg_setting(std::string_view name);

// Whether the variable `name` sends a tool's connections through a proxy (http_proxy, HTTPS_PROXY,
// no_proxy, ...).
bool is_proxy_setting(std::string_view name);

// `environment` without the variables for which `unwanted` holds.
template <typename Predicate>
Environment without(Environment environment, Predicate&& unwanted) {
    std::erase_if(environment, [&unwanted](const std::string& entry) {
        return unwanted(std::string_view(entry).substr(0, entry.find('=')));
    });
    return environment;
}

// `environment` with `name` set to `value`, replacing what it held.
Environment with(Environment environment, std::string_view name, std::string_view value);

// The value of `name` in `environment`, or "" when it has none.
std::string value_in(const Environment& environment, std::string_view name);

// The environment every tool starts with unless its caller gives another: the program's own,
// without the ffmpeg settings and the proxies. Local files are all the tools open, and nothing
// outside the program's command decides what they do.
Environment tool_environment();

}  // namespace vc
