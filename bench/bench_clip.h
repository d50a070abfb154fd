/*
 * Has ffmpeg draw a test pattern and generate a tone, so a benchmark needs no media file of its
 * own. The call waits for ffmpeg to end and reports the result as a bool, leaving the caller to
 * decide whether to stop.
 */
#pragma once

#include <cstdio>
#include <string>

#include "pipeline/process.h"

// A test clip for the benchmarks: H.264 (ultrafast) with a sine tone, `size` as "WxH", at 25
// frames a second. False after a line on standard error when ffmpeg fails.
inline bool make_bench_clip(const std::string& path, const std::string& size, int seconds) {
    const std::string duration = std::to_string(seconds);
    // With "320x240" and 1 second, the picture source reads
    // testsrc2=size=320x240:rate=25:duration=1, which gives 25 frames. An existing file at `path`
    // is overwritten because of -y, and -nostdin keeps ffmpeg from waiting on the terminal.
    const auto made = vc::run_captured({"ffmpeg",
                                        "-nostdin",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc2=size=" + size + ":rate=25:duration=" + duration,
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=duration=" + duration,
                                        "-c:v",
                                        "libx264",
                                        "-preset",
                                        "ultrafast",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-shortest",
                                        path});
    // Since -v error limits the log to errors, the text printed here is short.
    if (made.outcome != vc::Outcome::succeeded) {
        std::fprintf(stderr, "could not make the clip: %s\n", made.err.c_str());
        return false;
    }
    return true;
}
