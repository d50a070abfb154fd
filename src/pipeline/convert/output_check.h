#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/result.h"
#include "pipeline/media/picture.h"
#include "pipeline/media/probe.h"

// Reading a finished file back and holding it to what the conversion promised.
namespace vc {

class OutputKind;

// What the output check read back from a finished file.
struct OutputSummary {
    std::string profile;  // "dnxhr_sq", "dnxhd"; "high", "main10" for an upload copy
    std::string pix_fmt;  // "yuv422p"
    int dnxhd_rate = 0;   // Mb/s of DNxHD; 0 for DNxHR
    Scan scan = Scan::progressive;
    // Made progressive from an interlaced source (the conversion says so; the file cannot).
    bool deinterlaced = false;
    int width = 0;
    int height = 0;
    // The source's picture size when the conversion scaled it up to width×height; 0 otherwise.
    int scaled_from_width = 0;
    int scaled_from_height = 0;
    // The source changes its picture size midway: the later pictures were scaled to the first's.
    bool size_changes = false;
    double frame_rate = 0;  // frames per second
    bool constant_frame_rate = true;
    // Made constant from a variable source (the conversion says so; the file cannot).
    bool variable_source = false;
    int audio_tracks = 0;
    int audio_bits = 16;  // of the widest track
    double duration = 0;  // seconds
    std::uintmax_t size_bytes = 0;
    // The kind of output the file was checked as.
    const OutputKind* kind = nullptr;
    // Of an upload copy's one sound track; 0 when it has none.
    int audio_channels = 0;
    int audio_bit_rate = 0;  // bits per second, as planned
    // A sound file without a picture (a PCM .wav made of a sound-only source): the picture's
    // members say nothing. Its one track's rate and channels are audio_sample_rate and
    // audio_channels.
    bool sound_only = false;
    int audio_sample_rate = 0;
};

// What a conversion promised.
struct ExpectedOutput {
    std::string profile;                    // "dnxhr_sq", "dnxhd"; "high", "main10" for upload
    std::string pix_fmt;                    // "yuv422p"
    std::vector<std::string> audio_codecs;  // one per track, in order
    // Of the source's video, in seconds; 0 when unknown, and then not compared.
    double source_duration = 0;
    int dnxhd_rate = 0;  // Mb/s, for DNxHD
    Scan scan = Scan::progressive;
    // The source's recording date, which the file's creation_time must still give.
    std::optional<std::chrono::sys_seconds> recorded = {};
    // The kind of output promised, whose check the file is held to; check_output needs one.
    const OutputKind* kind = nullptr;
    // The picture as it is shown (0 when unknown, and then not compared), and the shape of its
    // pixels when they are not square.
    int width = 0;
    int height = 0;
    std::optional<std::pair<int, int>> pixel_aspect = {};
    // The frame rate the file must have exactly (0 when unknown), and an upload copy's sound's
    // rate, channels and bit rate.
    double frame_rate = 0;
    int audio_sample_rate = 0;
    int audio_channels = 0;
    int audio_bit_rate = 0;
    // For a recording joined from several parts: their number, and how many pictures their
    // lengths at the nominal rate add up to, which the file's frame count is held to. 0 for a
    // single file.
    int source_parts = 0;
    double source_frames = 0;
    // The codecs of the data tracks copied from the source ("bin_data"), in order.
    std::vector<std::string> data_codecs = {};
    // Of the source's container, in seconds (0 when unknown): where a transport stream's pictures
    // start before its first packet, only this one holds all of them.
    double source_container_duration = 0;
    // How long one frame of a variable source may last (1 / its average rate), by which a
    // constant-rate copy's end may fall short of its source's; 0 for a constant source.
    double source_frame_interval = 0;
    // A sound file without a picture is promised (ConversionPlan::sound_only): one track of
    // audio_codecs[0] at audio_sample_rate with audio_channels.
    bool sound_only = false;
};

// ffprobe's JSON answer about the finished file at `path` for `entries` (its options between
// "-v error" and "-of json"), or why there is none, in a sentence for the check's failure. Read
// in the program itself (describe_file) unless FFPROBE_PATH names an ffprobe to run.
Result<nlohmann::json> describe_output(const std::string& path,
                                       const std::vector<std::string>& entries,
                                       std::stop_token stop);

// Why the file that ffprobe described in `answer` (asked for format_tags=creation_time) no longer
// gives `recorded`, its source's recording date, in a sentence for the check's failure; nothing
// when it does, or when the source had none.
std::optional<std::string> lost_recording_date(
    const nlohmann::json& answer, const std::optional<std::chrono::sys_seconds>& recorded);

// Reads `path` back and holds it to `expected`, by the check of its kind (check_edit_output,
// check_upload_output). The reason of a failure says what is wrong; what the check found worth
// saying that does not make the file wrong goes to `warnings` ("2.3 s shorter than its source").
Result<OutputSummary> check_output(const std::string& path, const ExpectedOutput& expected,
                                   std::vector<std::string>& warnings, std::stop_token stop = {});

// The check in one line, in the words of the summary's kind: "Checked: DNxHR SQ 1920×1080, 29.97
// fps constant, 2 PCM tracks (16-bit), 0:42, 1.4 GB."
std::string summary_line(const OutputSummary& summary);

// What the conversion did to the source's picture size, for the summary line after the size:
// " (scaled up from 176×144)", " (the source's later size scaled to its first)", or "".
std::string picture_changes_text(const OutputSummary& summary);

// Whether ffprobe's answer about a file (asked for stream=codec_type,codec_name) shows a video
// stream, the first of which has a codec `video_codec` accepts, and only sound tracks whose codecs
// `audio_codec` accepts.
bool has_streams_of(const nlohmann::json& answer,
                    const std::function<bool(const std::string& codec)>& video_codec,
                    const std::function<bool(const std::string& codec)>& audio_codec);

// Why the picture of a finished file, whose video stream ffprobe described in `video` (with its
// sample_aspect_ratio, r_frame_rate and side data), is not what `expected` promised: its shown
// size, the shape of its pixels or its frame rate. Nothing when it is.
std::optional<std::string> picture_difference(const nlohmann::json& video,
                                              const ExpectedOutput& expected);

// The summary's frame rate: "29.97 fps constant", or "variable → 29.97 fps" for a file made
// constant from a variable source.
std::string rate_text(const OutputSummary& summary);

// One sound track of a source as the output will hold it.
struct SoundTrackSize {
    int sample_rate = 48000;
    int channels = 2;
    int bits = 16;
};

// About how many bytes the output will take: DNxHR gives every frame of a profile and picture
// size the same number of bytes, DNxHD every frame of a bit rate, and PCM is rate × channels ×
// bytes per sample; the container adds little. `dnxhd_rate` (Mb/s) is for the "dnxhd" profile.
std::uintmax_t estimate_output_bytes(const std::string& profile, int width, int height,
                                     double frame_rate, double duration,
                                     const std::vector<SoundTrackSize>& tracks, int dnxhd_rate = 0);

// A size for people, in decimal units: "6.2 GB", "312.5 MB", "18 kB", "512 bytes".
std::string human_size(std::uintmax_t bytes);

// A sample rate for people: "48 kHz", "44.1 kHz", "22.05 kHz".
std::string sample_rate_text(int hertz);

}  // namespace vc
