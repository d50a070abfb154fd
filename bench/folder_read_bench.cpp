// Reading a card before its first probe: a card of 1,000 clips (each with its thumbnail and proxy
// side files, 3,000 files in all, over ten folders) read all the way down, median of 9 reads.
// Prints a table row for bench/run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/sources/inputs.h"

namespace fs = std::filesystem;

int main() {
    const fs::path top =
        fs::temp_directory_path() / ("vc-folder-read-bench-" + std::to_string(::getpid()));
    for (int folder = 0; folder < 10; ++folder) {
        const fs::path dir = top / "DCIM" / (std::to_string(100 + folder) + "CANON");
        fs::create_directories(dir);
        for (int clip = 0; clip < 100; ++clip) {
            for (const char* extension : {".MP4", ".THM", ".LRV"}) {
                const std::string name = "MVI_" + std::to_string(clip) + extension;
                ::close(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            }
        }
    }
    std::vector<double> seconds;
    std::size_t found = 0;
    for (int run = 0; run < 9; ++run) {
        seconds.push_back(
            seconds_of([&] { found = vc::videos_to_convert_under(top.string()).files.size(); }));
    }
    fs::remove_all(top);
    const double ms = median(seconds) * 1000;
    std::printf(
        "| Card of 1,000 clips and 2,000 side files read all the way down, before the first probe "
        "(%zu clips found), median of 9 | %.1f ms | < 500 ms | %s |\n",
        found, ms, ms < 500 ? "met" : "**missed**");
    return found == 1000 ? 0 : 1;
}
