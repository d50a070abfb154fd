/*
 * Holds the fixed values and tables of a conversion, with the lookups that turn a profile into a
 * pixel format or a name to show. The tables are joined by their strings: a quality level and a
 * resolution key give a profile, and that profile is the key to its pixel format. Settings from
 * the environment are looked up anew at each call, not stored.
 */
#include "pipeline/base/config.h"

#include <cctype>
#include <cstdlib>

namespace vc::config {

std::string setting_from_environment(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : fallback;
}

std::string EnvironmentSetting::value() const {
    return setting_from_environment(variable_, fallback_);
}

bool EnvironmentSetting::is_set() const {
    return std::getenv(variable_) != nullptr;
}

const std::string DEFAULT_VIDEO_CODEC = "dnxhd";
const std::string DEFAULT_QUALITY_LEVEL = "medium";
const std::string DEFAULT_VIDEO_PIX_FMT = "yuv422p";
const std::string DEFAULT_CONTAINER = ".mov";
const std::string DEFAULT_AUDIO_CODEC = "pcm_s16le";
const std::string DEEP_AUDIO_CODEC = "pcm_s24le";
const std::string HDR_PROFILE = "dnxhr_hqx";
const std::vector<std::string> FFMPEG_GLOBAL_OPTIONS = {"-hide_banner", "-loglevel", "info"};
const std::vector<std::string> FFPROBE_GLOBAL_OPTIONS = {"-v", "error"};
const std::string FFMPEG_LOG_FILE_PATH = "ffmpeg_output.log";
const std::string OUTPUT_SUFFIX = "_DR_compatible";
const std::string OUTPUT_PREFIX = "recoded_";
const std::string UPLOAD_SUFFIX = "_upload";
const std::string UPLOAD_CONTAINER = ".mp4";

const std::vector<std::string> QUALITY_LEVELS = {"low", "medium", "high", "archive"};

// Each level's 1440p profile is the 1080p profile of the next level up: "medium" gives dnxhr_hq at
// 1440p, as "high" does at 1080p.
const std::map<std::string, std::map<std::string, std::string>> DNXHD_PROFILES = {
    {"low", {{"1080p", "dnxhr_lb"}, {"1440p", "dnxhr_sq"}}},
    {"medium", {{"1080p", "dnxhr_sq"}, {"1440p", "dnxhr_hq"}}},
    {"high", {{"1080p", "dnxhr_hq"}, {"1440p", "dnxhr_hqx"}}},
    {"archive", {{"1080p", "dnxhr_hqx"}, {"1440p", "dnxhr_444"}}},
};

const std::map<std::string, std::pair<int, int>> DNXHD_INTERLACED_RATES = {
    {"low", {120, 145}},
    {"medium", {120, 145}},
    {"high", {185, 220}},
    {"archive", {185, 220}},
};
const std::string DNXHD_PROFILE = "dnxhd";

// A profile without an entry gets yuv422p with no error, so a new 10-bit profile needs a line here
// too.
const std::map<std::string, std::string> DNXHD_PROFILE_PIX_FMTS = {
    {"dnxhr_hqx", "yuv422p10le"},
    {"dnxhr_444", "yuv444p10le"},
};

// The reference points into this file's constants, so it stays good while the program runs, but
// must not be asked for before they are initialised.
const std::string& pix_fmt_for_profile(const std::string& profile) {
    const auto it = DNXHD_PROFILE_PIX_FMTS.find(profile);
    return it == DNXHD_PROFILE_PIX_FMTS.end() ? DEFAULT_VIDEO_PIX_FMT : it->second;
}

std::string profile_display_name(const std::string& profile) {
    std::string name = profile;
    for (char& c : name) {
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF.
        c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name.starts_with("DNXHR")) {
        name.replace(0, 5, "DNxHR");
    }
    return name;
}

std::string format_display_name(const std::string& profile, int dnxhd_rate,
                                const std::string& pix_fmt) {
    // Without a positive rate there is no level to name, so "dnxhd" comes out as plain "DNXHD".
    if (profile != DNXHD_PROFILE || dnxhd_rate <= 0) {
        return profile_display_name(profile);
    }
    // The bit depth is read from the format's name: 220 with "yuv422p10le" gives "DNxHD 220x", 145
    // with "yuv422p" gives "DNxHD 145".
    return "DNxHD " + std::to_string(dnxhd_rate) +
           (pix_fmt.find("10") != std::string::npos ? "x" : "");
}

}  // namespace vc::config
