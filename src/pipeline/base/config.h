#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fixed choices of a conversion. Nothing changes them while the program runs, except the
// tool paths, which the environment may set (see EnvironmentSetting).
namespace vc::config {

// A setting whose environment variable, when set (even to empty text), wins over its built-in
// value. It is read each time it is used, so a program (or a test) that sets the variable before
// starting a run gets its tool without starting itself again. Reads as a std::string.
class EnvironmentSetting {
  public:
    constexpr EnvironmentSetting(const char* variable, const char* fallback)
        : variable_(variable), fallback_(fallback) {}

    std::string value() const;
    // Whether the environment sets it.
    bool is_set() const;
    operator std::string() const { return value(); }  // NOLINT(google-explicit-constructor)
    const char* variable() const { return variable_; }

    friend bool operator==(const EnvironmentSetting& setting, std::string_view text) {
        return setting.value() == text;
    }
    friend std::string operator+(const EnvironmentSetting& setting, std::string_view text) {
        return setting.value().append(text);
    }
    friend std::string operator+(std::string_view text, const EnvironmentSetting& setting) {
        return std::string(text).append(setting.value());
    }
    friend std::ostream& operator<<(std::ostream& stream, const EnvironmentSetting& setting) {
        return stream << setting.value();
    }

  private:
    const char* variable_;
    const char* fallback_;
};

extern const std::string DEFAULT_VIDEO_CODEC;
extern const std::string DEFAULT_QUALITY_LEVEL;
extern const std::string DEFAULT_VIDEO_PIX_FMT;
extern const std::string DEFAULT_CONTAINER;
extern const std::string DEFAULT_AUDIO_CODEC;
// For sound tracks of more than 16 bits, when the audio codec is the default.
extern const std::string DEEP_AUDIO_CODEC;
// For HDR sources (HLG, PQ) where the table gives an 8-bit profile.
extern const std::string HDR_PROFILE;
extern const std::vector<std::string> FFMPEG_GLOBAL_OPTIONS;
extern const std::vector<std::string> FFPROBE_GLOBAL_OPTIONS;
inline constexpr EnvironmentSetting FFMPEG_PATH{"FFMPEG_PATH", "ffmpeg"};
inline constexpr EnvironmentSetting FFPROBE_PATH{"FFPROBE_PATH", "ffprobe"};
extern const std::string FFMPEG_LOG_FILE_PATH;
extern const std::string OUTPUT_SUFFIX;
extern const std::string OUTPUT_PREFIX;
// The upload copy's name ends in these instead of OUTPUT_SUFFIX and DEFAULT_CONTAINER.
extern const std::string UPLOAD_SUFFIX;
extern const std::string UPLOAD_CONTAINER;

// The quality levels, best last, in the order the window offers them.
extern const std::vector<std::string> QUALITY_LEVELS;

// DNxHR profile by quality level, then by resolution key ("1080p" or "1440p").
extern const std::map<std::string, std::map<std::string, std::string>> DNXHD_PROFILES;

// The smallest picture ffmpeg's DNxHR encoder codes, in every profile.
inline constexpr int DNXHR_MIN_WIDTH = 256;
inline constexpr int DNXHR_MIN_HEIGHT = 120;

// The pixel format each profile is encoded in. The 10-bit profiles refuse 8-bit 4:2:2 input, so
// they get their own; every other profile uses DEFAULT_VIDEO_PIX_FMT.
extern const std::map<std::string, std::string> DNXHD_PROFILE_PIX_FMTS;

// DNxHD, the one format that holds interlaced pictures in what ffmpeg writes, takes only
// 1920×1080 and names its levels by bit rate in Mb/s, which depends on the frame rate. Its rates by
// quality level: {at 25 fps, at 29.97 fps}. The "archive" level is coded in 10 bits (185x, 220x).
extern const std::map<std::string, std::pair<int, int>> DNXHD_INTERLACED_RATES;
// The profile name of DNxHD (the bit rate then picks the level).
extern const std::string DNXHD_PROFILE;

// The pixel format for `profile`.
const std::string& pix_fmt_for_profile(const std::string& profile);

// A profile as people know it: "dnxhr_hqx" is "DNxHR HQX".
std::string profile_display_name(const std::string& profile);

// A picture format as people know it: a DNxHR profile by its name, DNxHD by its rate with an "x"
// for 10 bits ("DNxHD 185x").
std::string format_display_name(const std::string& profile, int dnxhd_rate,
                                const std::string& pix_fmt);

// The value of the environment variable `name` when it is set (even to empty text), else
// `fallback`.
std::string setting_from_environment(const char* name, const std::string& fallback);

}  // namespace vc::config
