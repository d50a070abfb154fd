#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/convert/output_check.h"

namespace vc {

// A finished conversion.
struct ConvertedFile {
    std::string path;
    // Set once the finished file has been checked.
    std::optional<OutputSummary> checked;
    // The check in one line: "Checked: DNxHR SQ 1920×1080, 29.97 fps constant, 2 PCM tracks
    // (16-bit), 0:42, 1.4 GB."
    std::string summary;
    // What the check found worth saying that does not make the file wrong ("… is 2.3 s shorter
    // than its source").
    std::vector<std::string> warnings;
    // When the source's recording began, as the file keeps it; nothing when unknown.
    std::optional<std::chrono::sys_seconds> recorded;
    // How the camera's clock gave `recorded` (in UTC, with its zone, or as local time).
    RecordedClock recorded_clock;
    // The camera that recorded the source ("Sony ILCE-7M3"); "" when unknown.
    std::string camera;
    // The source's tracks that the file leaves out, because nothing could carry them ("Left out
    // sound track 2 (apac): no decoder reads it.").
    std::vector<std::string> dropped;
    // The proxy made beside it ("…/Proxy/<its name>"); "" when none was asked for.
    std::string proxy_path;
};

}  // namespace vc
