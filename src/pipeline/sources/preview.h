#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "pipeline/base/folders.h"  // free_bytes, shown beside a list
#include "pipeline/base/result.h"
#include "pipeline/convert/plan.h"
#include "pipeline/media/probe.h"

// What a source is and what it will become, in the words a list of items shows before a run, and
// one picture of it. Nothing here writes a file.
namespace vc {

// "H.264 1920×1080 29.97 fps · AAC stereo · 0:42 · Sony ILCE-7M3 · 2026-06-01 10:11" (the last
// parts the camera and when it recorded); parts the probe did not learn are left out. For a
// sound-only source "AAC stereo 48 kHz · 3:12". Only for a source with a video stream or sound.
std::string describe_source(const SourceInfo& source);

// When a recording began, in local time for people: "2026-06-01 10:11".
std::string recorded_text(std::chrono::sys_seconds recorded);

// The same as the camera's clock gave it: a local time written without a zone as it was written,
// a time with the camera's zone in that zone where it is not this machine's ("2019-04-24 22:24
// +02:00").
std::string recorded_text(std::chrono::sys_seconds recorded, const RecordedClock& clock);

// "→ DNxHR SQ · PCM 16-bit · about 1.4 GB".
std::string describe_plan(const ConversionPlan& plan);

// Why the engine could not convert `source` (probed from `path`), in the words it would use
// ("clip.mp4: Invalid data found when processing input"); nothing when it has a picture or sound
// to convert.
std::optional<std::string> unreadable_reason(const SourceInfo& source, const std::string& path);

// The frame at `at_seconds` into `path` as PNG bytes, scaled to fit `width`×`height` (aspect kept),
// read from ffmpeg through a pipe. A stop ends ffmpeg.
Result<std::string> grab_frame_png(const std::string& path, double at_seconds, int width,
                                   int height, std::stop_token stop = {});

// The ffmpeg command of grab_frame_png.
std::vector<std::string> frame_grab_command(const std::string& path, double at_seconds, int width,
                                            int height);

}  // namespace vc
