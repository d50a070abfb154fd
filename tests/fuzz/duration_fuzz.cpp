// ffprobe's duration answer: any text gives a finite number or nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/base/naming.h"
#include "pipeline/media/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto duration = vc::parse_duration(text); duration && !std::isfinite(*duration)) {
        std::abort();
    }
    return 0;
}
