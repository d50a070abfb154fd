// One pass of the progress monitor over progress files of growing size: the cost must not grow
// with the file, since ffmpeg appends a block every half second for as long as it runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pipeline/tools/progress.h"

namespace {

namespace fs = std::filesystem;

// One report block as ffmpeg 5.1 writes it for a DNxHR encode with sound.
std::string block(int index) {
    const long long us = index * 500'000LL;
    return "frame=" + std::to_string(index * 12) +
           "\nfps=24.00\nstream_0_0_q=1.0\nbitrate=176012.3kbits/s\ntotal_size=" +
           std::to_string(index * 11'000'000LL) + "\nout_time_us=" + std::to_string(us) +
           "\nout_time_ms=" + std::to_string(us) + "\nout_time=00:00:00.000000\ndup_frames=0" +
           "\ndrop_frames=0\nspeed=0.98x\nprogress=continue\n";
}

// A progress file of about `bytes` bytes, made once and removed at exit.
class ProgressFile {
  public:
    explicit ProgressFile(std::size_t bytes)
        : path_(fs::temp_directory_path() / ("vc-progress-bench-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(bytes) + ".log")) {
        std::ofstream file(path_, std::ios::binary | std::ios::trunc);
        std::size_t written = 0;
        for (int i = 0; written < bytes; ++i) {
            const std::string text = block(i);
            file << text;
            written += text.size();
        }
    }
    ~ProgressFile() { fs::remove(path_); }
    ProgressFile(const ProgressFile&) = delete;
    ProgressFile& operator=(const ProgressFile&) = delete;
    std::string path() const { return path_.string(); }

  private:
    fs::path path_;
};

const ProgressFile& file_of(std::size_t bytes) {
    static std::map<std::size_t, ProgressFile> files;
    return files.try_emplace(bytes, bytes).first->second;
}

void BM_monitor_pass(benchmark::State& state) {
    const std::string path = file_of(static_cast<std::size_t>(state.range(0))).path();
    for (auto _ : state) {
        auto report = vc::read_progress_file(path);
        if (!report || !report->out_time_us) {
            state.SkipWithError("no position in the progress file");
            break;
        }
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_monitor_pass)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
