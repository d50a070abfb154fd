#pragma once

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vc {

// The picture sizes of `file_path`'s first video stream (a cover picture aside): that of its first
// keyframe, then that of the first keyframe after each of a few points spread over `duration`
// seconds from `start_time`, in order; a point with no keyframe in the next 60 pictures gives
// none. Empty when they cannot be read. A picture size that changes midway shows as a later size
// unlike the first.
//
// Read in the program itself with FFmpeg's libraries, without a decoder where the codec's parser
// reads the size from the stream's parameter sets (H.264, HEVC, MPEG-2, AV1, VP8), so sampling
// beside an encode costs it next to nothing; the keyframe is decoded for any other codec.
std::vector<std::pair<int, int>> sampled_picture_sizes(const std::string& file_path,
                                                       double start_time, double duration,
                                                       std::stop_token stop = {});

}  // namespace vc
