#pragma once

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "pipeline/base/result.h"

namespace vc {

// What of a file's start to read beyond its container and streams.
struct DescribedParts {
    // The first packets, of any stream, that "packets" lists: each one's stream and side data
    // (Common Encryption shows there).
    int packets = 0;
    // The video pictures that the first packets, of any stream, decode to, as "frames".
    int frame_packets = 0;
};

// `file_path` described as ffprobe's JSON describes it ("format", "streams", and "packets" and
// "frames" as `parts` asks), with the same members, types and texts for what the program reads of
// a file: format name, duration, start time, size and tags; each stream's index, type, codec,
// tag, profile, picture or sound parameters, rates, duration, frame count, colour, field order,
// disposition, tags and side data (rotation); a picture's scan flags. Read in the program itself
// with the FFmpeg libraries it was built with, which costs a fraction of an ffprobe run.
//
// A failure's reason is what ffprobe prints on its standard error with "-v error": what the
// libraries reported, one line each (why a playlist's addresses were refused, say), and last
// "<file_path>: Invalid data found when processing input". Its kind is `stopped` when `stop`
// ended the read.
Result<nlohmann::json> describe_file(const std::string& file_path, const DescribedParts& parts,
                                     std::stop_token stop = {});

// Whether the program has files described by the ffprobe FFPROBE_PATH names instead of reading
// them itself: only when the environment names one. It is the way to read a format the
// libraries the program was built with do not know.
bool ffprobe_describes_files();

}  // namespace vc
