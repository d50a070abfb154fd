#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "pipeline/base/result.h"
#include "pipeline/convert/plan.h"
#include "pipeline/sources/probe.h"

// What a source is and what it will become, in the words a list of items shows before a run, and
// one picture of it. Nothing here writes a file.
namespace vc {

// "H.264 1920×1080 29.97 fps · AAC stereo · 0:42 · 2026-06-01 10:11" (the last part when it was
// recorded); parts the probe did not learn are left out.
// Only for a source with a video stream.
std::string describe_source(const SourceInfo& source);

// When a recording began, in local time for people: "2026-06-01 10:11".
std::string recorded_text(std::chrono::sys_seconds recorded);

// "→ DNxHR SQ · PCM 16-bit · about 1.4 GB".
std::string describe_plan(const ConversionPlan& plan);

// Why the engine could not convert `source` (probed from `path`), in the words it would use
// ("clip.mp4: Invalid data found when processing input"); nothing when it has a picture to convert.
std::optional<std::string> unreadable_reason(const SourceInfo& source, const std::string& path);

// The frame at `at_seconds` into `path` as PNG bytes, scaled to fit `width`×`height` (aspect kept),
// read from ffmpeg through a pipe. A stop ends ffmpeg.
Result<std::string> grab_frame_png(const std::string& path, double at_seconds, int width,
                                   int height, std::stop_token stop = {});

// The ffmpeg command of grab_frame_png.
std::vector<std::string> frame_grab_command(const std::string& path, double at_seconds, int width,
                                            int height);

// Free bytes for an unprivileged writer in `directory`; nothing when it cannot be asked.
std::optional<std::uintmax_t> free_bytes(const std::string& directory);

}  // namespace vc
