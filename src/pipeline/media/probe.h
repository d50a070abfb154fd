#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/base/console.h"

namespace vc {

// The first video stream of `file_path` as ffprobe describes it ({"streams": [...]}), or nothing
// after an error line (on `console`) when the probe failed. Throws when ffprobe cannot be run at
// all or its answer is not JSON.
std::optional<nlohmann::json> get_video_info(const std::string& file_path,
                                             std::stop_token stop = {},
                                             Console& console = standard_console());

// The first audio stream of `file_path`, like get_video_info.
std::optional<nlohmann::json> get_audio_info(const std::string& file_path,
                                             std::stop_token stop = {},
                                             Console& console = standard_console());

// The container's duration in seconds, or nothing after an error line.
std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop = {},
                                         Console& console = standard_console());

using StreamInfo = std::optional<nlohmann::json>;

// How a camera's clock stood to UTC when it wrote a recording time: a time given in UTC (as a
// QuickTime creation_time is), one the camera gave with its own zone ("+02:00"), or a local time
// written without a zone, which is taken for this machine's local time so that its reading is
// kept as written.
enum class ClockZone { utc, stated, local };
struct RecordedClock {
    ClockZone zone = ClockZone::utc;
    // The camera's clock minus UTC: the zone it gave, or this machine's at that time for a local
    // time; 0 for a UTC time.
    std::chrono::seconds offset{0};

    bool operator==(const RecordedClock&) const = default;
};

// A recording time with how the camera wrote it.
struct RecordedTime {
    std::chrono::sys_seconds when;
    RecordedClock clock;
};

// What the probe learnt about a source. `video` holds the first real video stream (never an
// attached cover picture) and `audio` every audio stream in the source's order, each as
// {"streams": [...]}. `video_problem` says why the probe gave nothing: ffprobe's own explanation
// ("clip.mp4: Invalid data found when processing input") where it gave one.
struct SourceInfo {
    StreamInfo video;
    StreamInfo audio;
    std::optional<double> duration;  // the container's, when known
    std::string video_problem;
    // The probe gave nothing because ffprobe is not there to run.
    bool ffprobe_missing = false;
    // When the recording began: Apple's com.apple.quicktime.creationdate, else the container's
    // creation_time, else the video stream's, else the date the camera wrote into the stream
    // (read_stream_metadata). Nothing when the source has none (or a camera with an unset clock
    // wrote 1904 or 1970).
    std::optional<std::chrono::sys_seconds> recorded;
    // The container holds QuickTime metadata keys ("com.apple.quicktime.make", …), as phones
    // write them: the output must be told to keep that form.
    bool quicktime_keys = false;
    // How the camera's clock gave `recorded`.
    RecordedClock recorded_clock;
    // The camera's maker and model ("Sony", "ILCE-7M3") from the container's tags or, where it
    // has none, from inside the stream (then `camera_in_stream`: the output's tags must be given
    // them). "" when unknown.
    std::string camera_make;
    std::string camera_model;
    bool camera_in_stream = false;
    // Every data stream (telemetry, timecode, metadata tracks), as {"streams": [...]}.
    StreamInfo data;
    // The source's streams are encrypted (Common Encryption, as shops and streaming services
    // sell videos): without the key ffmpeg would decode noise, if anything.
    bool encrypted = false;
    // The container's first timestamp in seconds (a broadcast's may be hours); 0 when unknown.
    double start_time = 0;
    // A picture size unlike the first that the source changes to midway, as the samples taken
    // beside its encode found it; nothing when they found one size, or were not taken.
    std::optional<std::pair<int, int>> later_picture_size;
};

// Why an encrypted source is not converted: "'clip.mp4' is encrypted (DRM): cannot be converted."
std::string encrypted_reason(const std::string& file_path);

// The text of the tag `key` of an ffprobe stream or format object; "" when it has none.
std::string tag_in(const nlohmann::json& object, const char* key);

// A creation_time as ffmpeg writes it ("2026-06-01T10:11:12.000000Z", "2026-06-01 10:11:12",
// "2026-06-01T12:11:12+02:00"); nothing when it is not one, or lies before 1971.
std::optional<std::chrono::sys_seconds> parse_creation_time(const std::string& text);

// "2026-06-01T10:11:12Z".
std::string iso_utc_text(std::chrono::sys_seconds time);

// A recording time as cameras, ffmpeg and MediaInfo write it: "2026-06-01T10:11:12Z",
// "2019-04-24 22:24:00+02:00", "2019-07-24T11:25:40+0300", "2021-05-16 19:27:55 UTC", and
// "2026-06-01 10:11:12" without a zone, which is a local time (ClockZone::local). Nothing when it
// is not one, or lies before 1971.
std::optional<RecordedTime> parse_recorded_time(const std::string& text);

// A recording time as the camera wrote it: "2026-06-01T10:11:12Z" for a UTC time,
// "2019-04-24T22:24:00+02:00" with the camera's zone, "2026-06-01T10:11:12" for a local time.
std::string recorded_time_text(std::chrono::sys_seconds when, const RecordedClock& clock);

// The camera for people: "Sony ILCE-7M3", "Apple iPhone 6", "Canon EOS R5" (for a model that
// names its maker already); "" when unknown.
std::string camera_text(const SourceInfo& source);

// One read of everything a conversion needs to know about `file_path`: its streams and its
// duration, and whether its first SOURCE_PACKETS_READ packets are encrypted; and, beside it, a
// decode of its first pictures (first_pictures_scan) for their scan, kept when the video stream
// gives no field order. The read is the program's own (describe_file), or an ffprobe run when
// FFPROBE_PATH names one (ffprobe_describes_files). Its lines are the video probe's (and with
// `with_duration` the duration's, when the duration is unknown).
// Throws when ffprobe cannot be run at all or its answer is not JSON.
SourceInfo probe_source(const std::string& file_path, bool with_duration, std::stop_token stop = {},
                        Console& console = standard_console());

// probe_source for a recording a camera split into `parts` (two or more, in order): the first
// part's streams and tags, with the length of the whole, the parts' lengths added up. The later
// parts' probes print nothing; a part whose length cannot be read leaves the whole unknown.
SourceInfo probe_recording(const std::vector<std::string>& parts, bool with_duration,
                           std::stop_token stop = {}, Console& console = standard_console());

// How many packets from a source's start probe_source reads for their side data (encryption).
inline constexpr int SOURCE_PACKETS_READ = 4;

// The ffprobe command of probe_source.
std::vector<std::string> source_probe_command(const std::string& file_path);

// The whole number ffprobe gives for `key` of `stream`, as a number or as text ("48000"); 0 when
// there is none.
int number_in(const nlohmann::json& stream, const char* key);

// A rate that ffprobe writes as a fraction ("30000/1001") as a number; 0 for "0/0" or anything
// unreadable.
double rate_in(const nlohmann::json& stream, const char* key);

// The number of bits of one audio stream as ffprobe describes it (0 when it does not say): the
// larger of its raw and coded sample sizes, 32 for a 32-bit integer sample format. Lossy codecs
// report none.
int audio_source_bits(const nlohmann::json& stream);

// How a picture is scanned: whole frames, or two fields of which the top or the bottom one is shown
// first.
enum class Scan { progressive, top_field_first, bottom_field_first };

// The scan of a video stream from ffprobe's field_order: "tt" and "tb" start with the top field,
// "bb" and "bt" with the bottom one (the first letter is the field that comes first in time, as
// ffmpeg itself writes them); "progressive", "unknown" or none are taken as progressive.
Scan scan_of(const nlohmann::json& stream);

// "top field first", "bottom field first", "progressive".
std::string scan_text(Scan scan);

// The bits per sample of a video stream's picture: bits_per_raw_sample where ffprobe gives it,
// else what its pixel format holds.
int video_bit_depth(const nlohmann::json& stream);

// The bits per sample that a pixel format holds: 10 for "yuv420p10le" and "p010le", 16 for
// "rgb48le", 8 for the ordinary formats and for names it does not know.
int pix_fmt_bit_depth(const std::string& pix_fmt);

// Parses the duration text ffprobe prints; nothing when it is not a finite number.
std::optional<double> parse_duration(const std::string& text);

}  // namespace vc
