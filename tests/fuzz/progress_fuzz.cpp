// The progress file is whatever ffmpeg, or anything else, left in the working directory: every
// byte sequence must read as a report or as nothing, and the figures drawn from it must stay sane.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pipeline/tools/progress.h"

namespace {

// A file of this process's own, removed when the run ends.
class ScratchFile {
  public:
    ScratchFile()
        : path_((std::filesystem::temp_directory_path() /
                 ("vc-progress-fuzz-" + std::to_string(::getpid()) + ".log"))
                    .string()) {}
    ~ScratchFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

const std::string& progress_file() {
    static const ScratchFile file;
    return file.path();
}

void write_progress_file(const std::string& content) {
    std::ofstream file(progress_file(), std::ios::binary | std::ios::trunc);
    file << content;
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_figures(const vc::ProgressReport& report, double duration) {
    if (const auto fraction = vc::progress_fraction(report, duration)) {
        require(*fraction >= 0.0 && *fraction <= 1.0);
    }
    if (const auto left = vc::seconds_left(report, duration)) {
        require(!std::isnan(*left) && *left >= 0.0);
        vc::format_clock(*left);
    }
    if (report.speed) {
        require(std::isfinite(*report.speed) && *report.speed > 0.0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const double duration = input.ConsumeFloatingPoint<double>();
    const std::string text = input.ConsumeRemainingBytesAsString();

    check_figures(vc::parse_progress(text), duration);

    // The monitor's own pass: the tail of the file, at a line start, when it is text.
    write_progress_file(text);
    if (const auto report = vc::read_progress_file(progress_file())) {
        check_figures(*report, duration);
    }
    vc::format_clock(duration);
    return 0;
}
