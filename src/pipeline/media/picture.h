#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "pipeline/media/probe.h"

// What a source's pictures are, read from its probed video stream (see probe_source): the shape
// they are shown in, how they are scanned and at what rate whole frames come. The plans, the
// checks and the row's texts all read them from here, so that they agree.
namespace vc {

// The quarter turns, clockwise, that a player gives the stored picture to show it: 0, 90, 180 or
// 270, from the display matrix (its "rotation" is counter-clockwise) or else an older file's
// "rotate" tag. Anything that is not a quarter turn counts as none.
int display_rotation(const nlohmann::json& video);

// The picture's width and height as it is shown: the stored ones, swapped for a quarter turn.
std::pair<int, int> shown_size(const nlohmann::json& video);

// The shape of one stored pixel (sample_aspect_ratio "16:15"): nothing when it is square or not
// given.
std::optional<std::pair<int, int>> pixel_aspect(const nlohmann::json& video);

// The shape of one pixel of the shown picture: pixel_aspect, turned over by a quarter turn.
std::optional<std::pair<int, int>> shown_pixel_aspect(const nlohmann::json& video);

// The width of the shown picture over its height, with the pixels' shape; 0 when the size is
// unknown.
double display_aspect(const nlohmann::json& video);

// How the source is scanned, read from its pictures: the stream's field order where it gives
// one, else what the first decoded frames say (probe_source keeps them as "first_frames").
Scan picture_scan(const nlohmann::json& video);

// The standard rates of editing timelines, in frames per second, with the fraction ffmpeg is
// given for each ("30000/1001").
struct StandardRate {
    double rate;
    const char* fraction;
};

// The standard rate within `tolerance` (relative) of `rate`, or nothing.
std::optional<StandardRate> standard_rate_near(double rate, double tolerance = 0.001);

// The rate of whole frames the output is given, and where it comes from.
struct FrameTiming {
    double rate = 0;  // frames per second; 0 when unreadable
    // The fraction ffmpeg must be told ("30000/1001") when the output's rate is not the one
    // ffmpeg would take from the source by itself; "" when it is.
    std::string fraction;
    // The source's frames come at irregular times: the output repeats or drops frames to keep
    // `rate`.
    bool variable = false;
    double average = 0;  // of a variable source: its frame count over its length
    // A variable source far from every standard rate: `rate` is the nearest one above it.
    bool far_from_standard = false;
};

// The output's rate for a source whose video stream is `video`, lasting `duration` seconds:
//  - interlaced pictures coded as separate fields report the field rate as r_frame_rate and the
//    frame rate as avg_frame_rate: whole frames come at half the field rate;
//  - a constant source keeps its rate (r_frame_rate), unless that lies within 1 % of a standard
//    rate without being it (29.917, 30.0003): then it is taken for a variable one;
//  - a variable one (its average of frames over time more than 0.2 % off its nominal rate)
//    becomes a standard rate: its nominal rate when that is standard and within 1 % of the
//    average, else the standard rate within 1 % of the average, else its nominal rate when that
//    is standard and above the average, else the lowest standard rate above the average.
FrameTiming frame_timing(const nlohmann::json& video, double duration);

// "1080i25 TFF", "576i29.97 BFF": the lines, the scan and the rate of whole frames.
std::string interlaced_text(int height, double rate, Scan scan);

// A frame rate for people: "29.97", "25".
std::string frame_rate_text(double frames_per_second);

}  // namespace vc
