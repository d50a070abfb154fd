#pragma once

#include <optional>
#include <stop_token>
#include <string>

namespace vc {

// What a camera keeps inside its video stream rather than in the container's tags, where ffprobe
// cannot see it (AVCHD camcorders write the recording date and the model into the picture's
// coded data), as MediaInfoLib reads it. Each member is "" when the file has none.
struct StreamMetadata {
    std::string recorded;  // "2019-04-24 22:24:00+02:00", "2021-05-16 19:27:55 UTC"
    std::string make;      // "Sony"
    std::string model;     // "ILCE-7M3"
};

// Reads `path` with MediaInfoLib at its quickest parse speed, and at most the first tens of
// megabytes (and what MediaInfo asks to see of the end). Nothing when the file cannot be read or
// `stop` is requested.
std::optional<StreamMetadata> read_stream_metadata(const std::string& path,
                                                   std::stop_token stop = {});

}  // namespace vc
