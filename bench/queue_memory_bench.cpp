// How much memory a queue of 4K clips takes: the real video-converter-cli over them while the
// bench adds up the resident memory of the program and every process below it (ffmpeg, ffprobe)
// from /proc every 50 ms, and notes the machine's MemTotal and the lowest MemAvailable of the run.
// It prints table rows for bench/run.
//
//   queue_memory_bench [CLIPS] [SECONDS]    CLIPS clips (6 when absent) of about SECONDS seconds
//                                           of grainy 2160p25 at 60 Mb/s (4 when absent)
//
// The program's extra arguments: VC_BENCH_MEMORY_ARGS ("--jobs auto", "" for none); without it
// "--jobs auto" when the program knows --jobs, else none.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

// A field of /proc/meminfo in kB.
long meminfo_kb(const std::string& key) {
    std::ifstream file("/proc/meminfo");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(key + ":")) {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// A small file of /proc, "" when it cannot be read.
std::string proc_text(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

// The resident memory of `root` and every process below it, in kB: each process's whole
// resident set, so that pages its tools share (their libraries) count once for each.
long tree_resident_kb(pid_t root) {
    std::map<pid_t, pid_t> parent_of;
    std::map<pid_t, long> resident_kb;
    const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        const pid_t pid = std::atoi(name.c_str());
        // Read with plain calls: a process that ends meanwhile makes a stream throw.
        const std::string stat = proc_text(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) {
            continue;  // gone meanwhile
        }
        // "PID (COMM) STATE PPID …"
        parent_of[pid] = std::atoi(stat.c_str() + close + 4);
        long size = 0, resident = 0;
        if (std::sscanf(proc_text(it->path() / "statm").c_str(), "%ld %ld", &size, &resident) ==
            2) {
            resident_kb[pid] = resident * page_kb;
        }
    }
    long total = 0;
    for (const auto& [pid, kb] : resident_kb) {
        for (pid_t up = pid; up > 1; up = parent_of.count(up) ? parent_of[up] : 0) {
            if (up == root) {
                total += kb;
                break;
            }
        }
    }
    return total;
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 4;
    try {
        const ScratchDir dir;
        fs::current_path(dir / ".");
        fs::create_directory(dir / "clips");
        make_camera_clip(dir / "clips/clip1.mp4", "3840x2160", "60M", seconds / 2);
        std::vector<std::string> clips = {dir / "clips/clip1.mp4"};
        for (int i = 2; i <= count; ++i) {
            clips.push_back(dir / ("clips/clip" + std::to_string(i) + ".mp4"));
            fs::copy_file(clips.front(), clips.back());
        }
        const std::string out = dir / "out";
        fs::create_directory(out);
        std::vector<std::string> arguments;
        if (const char* given = std::getenv("VC_BENCH_MEMORY_ARGS")) {
            arguments = split_words(given);
        } else if (cli_has_option(VC_CLI_PATH, "--jobs")) {
            arguments = {"--jobs", "auto"};
        }
        std::vector<std::string> command = {VC_CLI_PATH, "-o", out};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.insert(command.end(), clips.begin(), clips.end());

        const long total_kb = meminfo_kb("MemTotal");
        const long available_before_kb = meminfo_kb("MemAvailable");
        const std::string load_before = load_average();
        std::atomic<pid_t> program{0};
        std::atomic<bool> done{false};
        long peak_kb = 0;
        long lowest_available_kb = available_before_kb;
        std::thread sampler([&] {
            while (!done) {
                if (const pid_t pid = program; pid > 0) {
                    peak_kb = std::max(peak_kb, tree_resident_kb(pid));
                    lowest_available_kb = std::min(lowest_available_kb, meminfo_kb("MemAvailable"));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        int status = 0;
        const double wall = seconds_of([&] {
            const pid_t pid = start_logged(command, dir / "program.log");
            program = pid;
            ::waitpid(pid, &status, 0);
            program = 0;
        });
        done = true;
        sampler.join();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the program failed:\n" + read_text(dir / "program.log"));
        }
        std::cout << "| Memory: " << program_label(arguments) << " over " << count << " "
                  << seconds / 2 * 2
                  << " s grainy 2160p25 H.264/AAC clips (60 Mb/s), the resident memory of the "
                     "program and its tools added up, sampled every 50 ms, peak ("
                  << fixed(wall, 1) << " s, " << std::thread::hardware_concurrency()
                  << " cores, load " << load_before << ") | " << peak_kb / 1024
                  << " MB | | measured |\n"
                  << "| … the machine's MemTotal; MemAvailable before the run and at its lowest | "
                  << total_kb / 1024 << " MB; " << available_before_kb / 1024 << " MB, "
                  << lowest_available_kb / 1024 << " MB | | measured |\n";
    } catch (const std::exception& e) {
        std::cerr << "queue_memory_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
