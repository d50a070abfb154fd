// A long run through the command line: 200 one-second clips in one video-converter-cli run. What
// the program holds (open file descriptors, resident memory) and how long an item takes must not
// grow with the number of items done. Prints table rows for bench/run.
//
//   cli_long_run_bench PATH-TO-video-converter-cli [ITEMS]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/tools/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A directory of its own under the system's temporary directory, removed at the end.
class Scratch {
  public:
    Scratch()
        : path_(fs::temp_directory_path() / ("vc-long-run-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(path_ / "out");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// What the program holds at one moment, and the processor time it and its finished tools have used.
struct Sample {
    std::size_t fds = 0;
    long rss_kb = 0;
    double cpu_seconds = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        ++s.fds;
    }
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            s.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    // "PID (COMM) STATE …": utime, stime, cutime and cstime are fields 14 to 17.
    std::ifstream stat_file(proc / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    if (const auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long ticks = 0;
        for (int number = 3; number <= 17 && fields >> field; ++number) {
            if (number >= 14) {
                ticks += std::strtol(field.c_str(), nullptr, 10);
            }
        }
        s.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return s;
}

// What the program typically held while the items of one stretch of the run were converted: the
// median of the samples, so that what an item holds for a moment (the pipes to a probe while it
// starts) does not decide, while a leak still raises it.
struct Held {
    std::vector<double> fds;
    std::vector<double> rss_kb;
    void add(const Sample& s) {
        fds.push_back(static_cast<double>(s.fds));
        rss_kb.push_back(static_cast<double>(s.rss_kb));
    }
};

std::string verdict(double growth) {
    return growth <= 0.05 ? "met" : "**missed**";
}

// Starts the program with its standard output on `write_end`, its errors dropped; 0 when it
// cannot start.
pid_t start_cli(std::vector<std::string> command, const vc::UniqueFd& write_end) {
    std::vector<char*> args;
    for (auto& word : command) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
}

// What the run showed: each item's time, what the program held early and late in it, and the
// processor time of the first and the last `window` items.
struct RunFigures {
    std::vector<double> seconds;
    Held early_held;
    Held late_held;
    double early_cpu = 0;
    double late_cpu = 0;
    std::size_t failed = 0;
    int status = 0;
};

// Follows the program's JSON lines to its end. Each item ends with one; the program is looked at
// every 20 ms, and what it held during the first `window` items is set against the last.
RunFigures follow_run(const vc::UniqueFd& read_end, pid_t pid, std::size_t items,
                      std::size_t window) {
    RunFigures run;
    double late_start_cpu = 0;
    std::string pending;
    char buffer[4096];
    while (true) {
        pollfd ready{read_end.get(), POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0) {
            const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const auto line = nlohmann::json::parse(pending.substr(0, end));
            pending.erase(0, end + 1);
            run.seconds.push_back(line.at("seconds").get<double>());
            run.failed += line.at("ok").get<bool>() ? 0 : 1;
            if (run.seconds.size() == window) {
                run.early_cpu = sample(pid).cpu_seconds;
            }
            if (run.seconds.size() == items - window) {
                late_start_cpu = sample(pid).cpu_seconds;
            }
        }
        if (run.seconds.size() < window) {
            run.early_held.add(sample(pid));
        } else if (run.seconds.size() >= items - window && run.seconds.size() < items) {
            run.late_held.add(sample(pid));
        }
    }
    // The figures of a process that has ended but not been waited for are still readable. The
    // tools' processor time counts once they have been waited for, which the last item's JSON
    // line comes after.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    run.late_cpu = sample(pid).cpu_seconds - late_start_cpu;
    ::waitpid(pid, &run.status, 0);
    return run;
}

void print_rows(const RunFigures& run, std::size_t items, std::size_t window, double total) {
    const double early_time = median({run.seconds.begin(), run.seconds.begin() + window});
    const double late_time = median({run.seconds.end() - window, run.seconds.end()});
    const double early_fds = median(run.early_held.fds);
    const double late_fds = median(run.late_held.fds);
    const double early_rss = median(run.early_held.rss_kb);
    const double late_rss = median(run.late_held.rss_kb);
    const double fd_growth = late_fds / early_fds - 1;
    const double rss_growth = late_rss / early_rss - 1;
    const double time_growth = late_time / early_time - 1;
    const double cpu_growth = run.late_cpu / run.early_cpu - 1;
    const std::string first = "items 1–" + std::to_string(window);
    const std::string last =
        "items " + std::to_string(items - window + 1) + "–" + std::to_string(items);
    std::printf(
        "| Command line, %zu one-second 320×240 clips in one run (%.0f s): open file "
        "descriptors, median during %s against %s | %.0f vs %.0f | growth ≤ 5 %% | %s |\n",
        items, total, last.c_str(), first.c_str(), late_fds, early_fds, verdict(fd_growth).c_str());
    std::printf(
        "| … resident memory, median during %s against %s | %.1f MB vs %.1f MB (%+.1f %%) | "
        "growth ≤ 5 %% | %s |\n",
        last.c_str(), first.c_str(), late_rss / 1024.0, early_rss / 1024.0, rss_growth * 100,
        verdict(rss_growth).c_str());
    std::printf(
        "| … wall time per item, median of %s against %s | %.2f s vs %.2f s (%+.1f %%) | "
        "growth ≤ 5 %% | %s |\n",
        last.c_str(), first.c_str(), late_time, early_time, time_growth * 100,
        verdict(time_growth).c_str());
    std::printf(
        "| … processor time per item (the program and its tools), %s against %s | "
        "%.3f s vs %.3f s (%+.1f %%) | growth ≤ 5 %% | %s |\n",
        last.c_str(), first.c_str(), run.late_cpu / window, run.early_cpu / window,
        cpu_growth * 100, verdict(cpu_growth).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " PATH-TO-video-converter-cli [ITEMS]\n";
        return 2;
    }
    const std::string cli = fs::absolute(argv[1]).string();
    const std::size_t items = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    // The items whose median time stands for a point of the run: a shared machine makes single
    // items noisy.
    constexpr std::size_t window = 20;
    if (items < 2 * window) {
        std::cerr << "at least " << 2 * window << " items\n";
        return 2;
    }
    const Scratch scratch;
    const std::string clip = (scratch.path() / "clip.mp4").string();
    if (!make_bench_clip(clip, "320x240", 1)) {
        return 1;
    }
    std::vector<std::string> command = {cli, "--json", "-o", (scratch.path() / "out").string()};
    for (std::size_t i = 0; i < items; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "clip_%03zu.mp4", i);
        fs::create_hard_link(clip, scratch.path() / name);
        command.push_back((scratch.path() / name).string());
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    const vc::UniqueFd read_end(ends[0]);
    vc::UniqueFd write_end(ends[1]);
    const pid_t pid = start_cli(command, write_end);
    if (pid == 0) {
        std::cerr << "cannot start " << cli << '\n';
        return 1;
    }
    write_end.reset();
    const auto started = std::chrono::steady_clock::now();
    const RunFigures run = follow_run(read_end, pid, items, window);
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (run.seconds.size() != items || run.failed > 0 || run.status != 0) {
        std::cerr << "the run did not finish well: " << run.seconds.size() << " of " << items
                  << " items, " << run.failed << " failed, status " << run.status << '\n';
        return 1;
    }
    print_rows(run, items, window, total);
    return 0;
}
