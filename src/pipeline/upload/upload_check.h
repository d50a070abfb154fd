#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/result.h"
#include "pipeline/convert/output_check.h"

// Reading an upload copy back: what a video site or a browser needs of it.
namespace vc {

// Reads `path` with one ffprobe run and checks it against `expected`: H.264 High (or H.265
// Main 10) in the promised pixel format at a constant frame rate, one AAC track of the promised
// rate and channels (or none when none was promised), a duration within one frame of the source's,
// the source's recording date as its creation_time, and the index before the media, so that a
// player can start before it has the whole file.
Result<OutputSummary> check_upload_output(const std::string& path, const ExpectedOutput& expected,
                                          std::stop_token stop = {});

// The top-level boxes of an MP4 or QuickTime file in their order ("ftyp", "moov", "mdat"), read
// from their headers up to and including the first "mdat"; nothing when the file cannot be read.
std::optional<std::vector<std::string>> top_level_boxes(const std::string& path);

// "Checked: H.264 High 1920×1080, 25 fps, AAC stereo 320 kb/s, 0:04, 7.9 MB, ready to upload".
std::string upload_summary_line(const OutputSummary& summary);

}  // namespace vc
