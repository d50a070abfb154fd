#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/result.h"

// Reading a finished file back and holding it to what the conversion promised.
namespace vc {

// What the output check read back from a finished file.
struct OutputSummary {
    std::string profile;  // "dnxhr_sq"
    std::string pix_fmt;  // "yuv422p"
    int width = 0;
    int height = 0;
    double frame_rate = 0;  // frames per second
    bool constant_frame_rate = true;
    int audio_tracks = 0;
    int audio_bits = 16;  // of the widest track
    double duration = 0;  // seconds
    std::uintmax_t size_bytes = 0;
};

// What a conversion promised.
struct ExpectedOutput {
    std::string profile;                    // "dnxhr_sq"
    std::string pix_fmt;                    // "yuv422p"
    std::vector<std::string> audio_codecs;  // one per track, in order
    // Of the source's video, in seconds; 0 when unknown, and then not compared.
    double source_duration = 0;
};

// Reads `path` with one ffprobe run and checks it against `expected`: a DNxHR video stream of the
// promised profile and pixel format at a constant frame rate, and the promised PCM tracks. The
// reason of a failure says what is wrong. A duration more than one frame or 0.1 s (whichever is
// larger) short of the source's does not fail the file but adds to `warnings` how far ("2.3 s
// shorter than its source").
Result<OutputSummary> check_output(const std::string& path, const ExpectedOutput& expected,
                                   std::vector<std::string>& warnings, std::stop_token stop = {});

// "Checked: DNxHR SQ 1920×1080, 29.97 fps constant, 2 PCM tracks (16-bit), 0:42, 1.4 GB."
std::string summary_line(const OutputSummary& summary);

// One sound track of a source as the output will hold it.
struct SoundTrackSize {
    int sample_rate = 48000;
    int channels = 2;
    int bits = 16;
};

// About how many bytes the output will take: DNxHR gives every frame of a profile and picture
// size the same number of bytes, and PCM is rate × channels × bytes per sample; the container adds
// little.
std::uintmax_t estimate_output_bytes(const std::string& profile, int width, int height,
                                     double frame_rate, double duration,
                                     const std::vector<SoundTrackSize>& tracks);

// A size for people, in decimal units: "6.2 GB", "312.5 MB", "18 kB", "512 bytes".
std::string human_size(std::uintmax_t bytes);

// A frame rate for people: "29.97", "25".
std::string frame_rate_text(double frames_per_second);

}  // namespace vc
