/*
 * Copies the process environment into owned strings and filters or edits that copy, so the
 * process's own variables stay untouched. The name tests serve as predicates for without, which
 * hands them only the text before '='; tool_environment joins both over a fresh copy.
 */
#include "pipeline/tools/tool_environment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vc {
namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

Environment current_environment() {
    Environment entries;
    // environ itself can be null, for example after clearenv.
    for (char** entry = environ; entry && *entry; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

bool is_ffmpeg_setting(std::string_view name) {
    constexpr std::array<std::string_view, 7> names = {
        "FFREPORT",  "FFMPEG_DATADIR", "AVCONV_DATADIR", "IPFS_GATEWAY",
        "IPFS_PATH", "FREI0R_PATH",    "LADSPA_PATH"};
    return name.starts_with("AV_LOG_FORCE_") || std::ranges::find(names, name) != names.end();
}

bool is_proxy_setting(std::string_view name) {
    constexpr std::array<std::string_view, 5> names = {"http_proxy", "https_proxy", "ftp_proxy",
                                                       "all_proxy", "no_proxy"};
    return std::ranges::any_of(
        names, [name](std::string_view known) { return same_ignoring_case(name, known); });
}

Environment with(Environment environment, std::string_view name, std::string_view value) {
    // Erasing first removes duplicates of the name too, so exactly one entry remains, at the end.
    environment =
        without(std::move(environment), [name](std::string_view set) { return set == name; });
    environment.push_back(std::string(name) + "=" + std::string(value));
    return environment;
}

std::string value_in(const Environment& environment, std::string_view name) {
    for (const auto& entry : environment) {
        // The size test keeps the index in range, and the '=' test rejects longer names: PATH does
        // not match "PATHS=x".
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return {};
}

Environment tool_environment() {
    return without(current_environment(), [](std::string_view name) {
        return is_ffmpeg_setting(name) || is_proxy_setting(name);
    });
}

}  // namespace vc
