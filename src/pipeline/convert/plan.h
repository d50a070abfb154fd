#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/media/picture.h"
#include "pipeline/media/probe.h"
#include "pipeline/output_kind.h"

// What a conversion will make of a source: decided once from the source probe, so that the window
// can show it before the run and the conversion itself follows the same decision. The kind of
// output decides the most of it (see output_kind.h).
namespace vc {

// A track of the source that the output leaves out, because nothing can carry it.
struct DroppedTrack {
    std::string kind;  // "sound", "data"
    int number = 0;    // among the source's tracks of its kind, from 1
    std::string name;  // its codec's four letters ("apac", "mebx"), else its codec's name
    std::string why;   // "no decoder reads it"
};

// "Left out sound track 2 (apac): no decoder reads it."
std::string dropped_track_text(const DroppedTrack& track);

struct ConversionPlan {
    // The kind of output it plans for (plan_conversion sets it).
    const OutputKind* kind = nullptr;
    std::string profile;  // "dnxhr_sq", or "dnxhd" with dnxhd_rate; "high", "main10" for upload
    std::string pix_fmt;  // "yuv422p"
    // The encoder of an upload copy ("libx264", "libx265"); the editing copy's is the caller's.
    std::string video_codec;
    int dnxhd_rate = 0;  // Mb/s of a DNxHD plan (120, 145, 185, 220); else 0
    // The output's scan: interlaced only as DNxHD, in the source's field order.
    Scan scan = Scan::progressive;
    // An interlaced source that DNxHD cannot carry is made progressive, one frame per frame.
    bool deinterlaced = false;
    // ffmpeg's output options for the picture besides codec, profile and pixel format
    // ("-b:v", "145M", "-flags", "+ildct", …).
    std::vector<std::string> video_arguments;
    // "-map", "0:N" for the picture, every sound track and every data track kept
    std::vector<std::string> maps;
    // The codecs of the data tracks kept ("bin_data" for GoPro's telemetry), copied as they are.
    std::vector<std::string> data_codecs;
    // What the output leaves out, one warning each.
    std::vector<DroppedTrack> dropped;
    // What keeps the recording's date, camera name, location and timecode in the output.
    std::vector<std::string> metadata;
    std::vector<std::string> audio_codecs;  // one per sound track, in the source's order
    // ffmpeg's options for the sound besides its codec ("-b:a", "320k", …), and for the container.
    std::vector<std::string> audio_arguments;
    std::vector<std::string> container_arguments;
    std::vector<SoundTrackSize> sound;  // the same tracks, for the size estimate
    // What the plan changed to keep what the source was shot with, one console line each
    // ("HDR source (HLG): encoding as DNxHR HQX 10-bit to keep its bit depth.").
    std::vector<std::string> notes;
    // The picture as it is shown (after its rotation), which the output is written as.
    int width = 0;
    int height = 0;
    // The source's picture size when the plan scales it up to width×height (DNxHR codes nothing
    // smaller than its minimum); 0 when the output keeps the source's size.
    int unscaled_width = 0;
    int unscaled_height = 0;
    double frame_rate = 0;  // of whole frames (see frame_timing); 0 when unreadable
    // How the rate was chosen; its fraction is given to ffmpeg ("-r") when it is set.
    FrameTiming timing;
    double duration = 0;  // of the picture, in seconds; 0 when unknown
    // About how large the output will be; nothing when the rate or duration is unknown.
    std::optional<std::uintmax_t> estimated_bytes;
    // The source has sound and no picture (see is_sound_only): the plan has no picture either,
    // and its kind decides what holds the sound.
    bool sound_only = false;
};

// Whether `source` is sound without a picture: no video stream (a cover picture is none) and a
// sound track with a rate and channels that a decoder reads. A voice memo, a recorder's file,
// an MP3.
bool is_sound_only(const SourceInfo& source);

// Why `kind` makes nothing of a sound-only source, after its name: "holds sound only, and the
// upload purpose needs a picture".
std::string sound_only_refusal(const OutputKind& kind);

// The plan of `kind` for a source whose probe found a video stream with a width and a height, or
// for a sound-only source (is_sound_only) where the kind converts those. Throws
// std::invalid_argument for an unknown quality level, and with sound_only_refusal's words for a
// sound-only source that the kind does not convert. (pipeline/kinds.h plans for the default kind.)
ConversionPlan plan_conversion(const SourceInfo& source, const std::string& quality_level,
                               const std::string& audio_codec, const OutputKind& kind);

// ffmpeg's output options that carry out `plan` with `video_encoder` ("dnxhd", "libx264"): the
// maps, the metadata, the picture's and the sound's codecs and options, the container's options.
std::vector<std::string> encode_arguments(const ConversionPlan& plan,
                                          const std::string& video_encoder);

// Adds `step` ("scale=256:-2") at the end of the plan's picture filters (its "-vf"), or gives the
// plan a "-vf" of that step alone.
void add_video_filter(ConversionPlan& plan, const std::string& step);

// The picture format the plan encodes, for people: "DNxHR SQ", "DNxHR HQX", "DNxHD 145",
// "DNxHD 220x"; "H.264 High" for an upload copy.
std::string format_name(const ConversionPlan& plan);

// ffmpeg's -map argument for a probed stream: "0:3" by its index, else "0:a:1" by its place
// among the streams of its `type`.
std::string stream_selector(const nlohmann::json& stream, const char* type, std::size_t position);

// What keeps the recording's date in the output and lets every other tag of the source follow:
// its container's tags (camera name, location) and its streams' (the picture's date and timecode,
// the sound tracks' languages).
std::vector<std::string> recording_metadata_arguments(const SourceInfo& source);

// With the "use_metadata_tags" movflag every container tag is written as a QuickTime metadata key,
// the brand tags the source's container had too, which would claim a brand the file does not
// have: these arguments leave them out.
inline const std::vector<std::string> WITHOUT_BRAND_TAGS = {
    "-metadata", "major_brand=", "-metadata", "minor_version=", "-metadata", "compatible_brands="};

// Whether ffmpeg can read the sound of a probed track: a track whose codec ffprobe cannot name
// (Apple's spatial APAC sound) has no decoder. A description without the codec's name or its four
// letters is taken to be readable.
bool is_decodable(const nlohmann::json& track);

// The four letters of a probed track's codec ("apac"), else its codec's name.
std::string track_codec_name(const nlohmann::json& track);

// The data tracks of `source` (GoPro's telemetry, Apple's metadata, timecode) that the QuickTime
// output keeps, mapped in `plan`, and those it cannot carry, in `plan.dropped`. A timecode track
// is neither: the output writes its own from the timecode tag.
void plan_data_tracks(ConversionPlan& plan, const SourceInfo& source);

// The probe's video stream, or nullptr when it found none.
const nlohmann::json* video_stream_of(const SourceInfo& source);

// How long the source's picture lasts: its video stream's duration where the container gives one,
// else the container's. 0 when neither is known.
double source_video_duration(const SourceInfo& source);

}  // namespace vc
