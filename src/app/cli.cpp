// video-converter-cli: the window's conversions for scripts, servers and many machines. It links
// the pipeline alone, so it runs where neither a display nor Qt is installed.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/config.h"
#include "pipeline/inputs.h"
#include "pipeline/jobs.h"
#include "pipeline/progress.h"
#include "pipeline/purpose.h"
#include "pipeline/unique_fd.h"

#ifndef VC_VERSION
#define VC_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int EXIT_ITEM_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

constexpr const char* PROGRAM = "video-converter-cli";

const char* const USAGE = R"(Usage: video-converter-cli [OPTION]... INPUT...
Converts videos into DNxHR/PCM QuickTime (.mov) files that DaVinci Resolve imports well, one
after the other. Each INPUT is a video file, a directory (its video files, not those of its
subdirectories unless -r is given or it is a camera card, nor the outputs of earlier runs) or a web address (http:// or https://), which
yt-dlp downloads into the output directory first.

Options:
  -o, --output-dir DIR   where the converted files go (default: the current directory); it must
                         exist
  -q, --quality LEVEL    low, medium (the default), high or archive
  -r, --recursive        read directories through all their subdirectories (a camera card's or
                         phone's folder, with DCIM, PRIVATE/M4ROOT, PRIVATE/AVCHD or AVCHD at its
                         top, is read so without it); a clip in a subdirectory is written into the
                         same subdirectory of the output directory
      --for PURPOSE      edit (the default): DNxHR/PCM .mov files to edit in Resolve; upload:
                         H.264/AAC .mp4 copies ("_upload.mp4") of what Resolve exported, for
                         video sites, phones and browsers (H.265 Main 10 for HDR sources)
      --cookies-from-browser NAME
                         let yt-dlp use the cookies of browser NAME (firefox, chrome, ...)
      --json             one JSON object per item on standard output, one line each
  -h, --help             show this help and exit
      --version          show the version and exit
      --                 every later argument is an INPUT, even one that starts with "-"

A file is named after its source with "_DR_compatible.mov" at the end ("recoded_" in front when
it lands beside its source; "_1", "_2", ... when the name is taken): nothing is overwritten.
Progress and messages go to standard error (on a terminal, one line per file that rewrites
itself); standard output carries only the --json results. Each of those is one object: input,
output (or null), ok, purpose ("edit" or "upload"), reason (null on success), what the check read back from the finished file
(profile, pix_fmt, width, height, frame_rate, constant_frame_rate, audio_tracks, audio_bits,
duration, size_bytes; null when absent), summary, warnings, seconds and recorded (when the
recording began, "2026-06-01T10:11:12Z", or null). An output keeps its source's recording date,
camera name, location and timecode, and is dated when the recording began.

Copies may run side by side, in one directory too: each keeps ffmpeg's log and progress files in
a private directory under $TMPDIR, removed at the end. FFMPEG_PATH and FFPROBE_PATH choose other
ffmpeg and ffprobe programs.

Exit status: 0 when every item succeeded, 1 when one failed, 2 for a wrong command line, 130
after Ctrl+C or SIGTERM (the running tool is stopped, its partial file removed, the rest skipped).
See video-converter-cli(1) for more.
)";

// Thrown for a wrong command line; the message goes out before the usage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string output_dir;
    std::string quality = vc::config::DEFAULT_QUALITY_LEVEL;
    vc::Purpose purpose = vc::Purpose::edit;
    std::string cookies = "none";
    bool json = false;
    bool recursive = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> inputs;
};

Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    bool only_inputs = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_inputs || arg == "-" || !arg.starts_with("-")) {
            // Made absolute, an empty name would quietly stand for the working directory.
            if (arg.empty()) {
                throw UsageError("an INPUT is empty");
            }
            options.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_inputs = true;
            continue;
        }
        // The option's name and, for "--name=value" and "-oVALUE", its attached value.
        std::string name = arg;
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            attached = arg.substr(2);
        }
        const auto value = [&]() -> std::string {
            if (attached) {
                return *attached;
            }
            if (i + 1 >= args.size()) {
                throw UsageError("option '" + name + "' needs a value");
            }
            return args[++i];
        };
        const auto flag = [&] {
            if (attached) {
                throw UsageError("option '" + name + "' takes no value");
            }
            return true;
        };
        if (name == "-o" || name == "--output-dir") {
            options.output_dir = value();
            if (options.output_dir.empty()) {
                throw UsageError("the output directory is empty");
            }
        } else if (name == "-q" || name == "--quality") {
            options.quality = value();
            const auto& levels = vc::config::QUALITY_LEVELS;
            if (std::find(levels.begin(), levels.end(), options.quality) == levels.end()) {
                throw UsageError("unknown quality '" + options.quality +
                                 "' (low, medium, high or archive)");
            }
        } else if (name == "--for") {
            const std::string purpose = value();
            const auto known = vc::purpose_from_name(purpose);
            if (!known) {
                throw UsageError("unknown purpose '" + purpose + "' (edit or upload)");
            }
            options.purpose = *known;
        } else if (name == "--cookies-from-browser") {
            options.cookies = value();
        } else if (name == "-r" || name == "--recursive") {
            options.recursive = flag();
        } else if (name == "--json") {
            options.json = flag();
        } else if (name == "-h" || name == "--help") {
            options.help = flag();
        } else if (name == "--version") {
            options.version = flag();
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }
    return options;
}

// Writes all of `text` to `fd`; false when it cannot.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Standard error, shared by the pipeline's messages (std::cout and std::cerr both end up here),
// the progress display and the signal thread. On a terminal the progress line rewrites itself in
// place, so any other text first clears it; whole lines are written at once, and each thread's
// unfinished line is kept apart, so the lines of the item loop's stages never mix.
class Console : public std::streambuf {
  public:
    explicit Console(bool terminal) : terminal_(terminal) {}

    bool terminal() const { return terminal_; }

    // Replaces the progress line (terminal only).
    void show_progress(const std::string& line) {
        const std::lock_guard lock(mutex_);
        flush_pending();
        write_all(STDERR_FILENO, "\r\x1b[K" + fit_to_width(line));
        progress_shown_ = true;
    }

    void print_line(const std::string& line) {
        const std::lock_guard lock(mutex_);
        flush_pending();
        write_text(line + '\n');
    }

  protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            const char c = traits_type::to_char_type(ch);
            xsputn(&c, 1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::lock_guard lock(mutex_);
        std::string& pending = pending_[std::this_thread::get_id()];
        pending.append(text, static_cast<std::size_t>(count));
        if (const auto end = pending.rfind('\n'); end != std::string::npos) {
            write_text(std::string_view(pending).substr(0, end + 1));
            pending.erase(0, end + 1);
        }
        if (pending.empty()) {
            pending_.erase(std::this_thread::get_id());
        }
        return count;
    }

    int sync() override {
        const std::lock_guard lock(mutex_);
        flush_pending();
        return 0;
    }

  private:
    void flush_pending() {
        if (const auto it = pending_.find(std::this_thread::get_id()); it != pending_.end()) {
            write_text(it->second);
            pending_.erase(it);
        }
    }

    void write_text(std::string_view text) {
        if (progress_shown_) {
            write_all(STDERR_FILENO, "\r\x1b[K");
            progress_shown_ = false;
        }
        write_all(STDERR_FILENO, text);
    }

    // A line longer than the terminal wraps, and "\r" would then rewrite only its last row.
    static std::string fit_to_width(const std::string& line) {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) {
            return line;
        }
        const std::size_t room = size.ws_col - 1u;
        std::size_t characters = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Count UTF-8 lead bytes only, so a character is never cut in half.
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++characters > room) {
                return line.substr(0, i);
            }
        }
        return line;
    }

    std::mutex mutex_;
    std::map<std::thread::id, std::string> pending_;
    bool progress_shown_ = false;
    const bool terminal_;
};

// Points std::cout and std::cerr at the console for its lifetime: the pipeline's "Analyzing …" and
// "Converting …" lines are for people, and standard output belongs to the results.
class ConsoleRedirect {
  public:
    explicit ConsoleRedirect(Console& console)
        : out_(std::cout.rdbuf(&console)), err_(std::cerr.rdbuf(&console)) {}
    ~ConsoleRedirect() {
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    ConsoleRedirect(const ConsoleRedirect&) = delete;
    ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

  private:
    std::streambuf* out_;
    std::streambuf* err_;
};

// This run's own directory for ffmpeg's log and progress files, so copies of the program running
// side by side in one directory never share them. Removed with its content at the end.
class PrivateDir {
  public:
    PrivateDir() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
        std::string pattern = (fs::absolute(base) / "video-converter-cli-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("Cannot make a temporary directory in '" + base.string() +
                                     "': " + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~PrivateDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// Ctrl+C and SIGTERM stop the run the way Cancel does in the window. Both are blocked in every
// thread (the threads started later inherit the mask) and one thread waits for them, so the stop
// happens on an ordinary thread rather than in a signal handler. The tools get a clean mask when
// they are started.
class SignalWatcher {
  public:
    SignalWatcher(std::stop_source stop, Console& console) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this, stop, &console]() mutable {
            for (;;) {
                int sig = 0;
                if (sigwait(&signals_, &sig) != 0 || finishing_) {
                    return;
                }
                if (received_.exchange(sig) == 0) {
                    console.print_line(std::string("Stopping (") + sigabbrev_np(sig) + ")...");
                }
                stop.request_stop();
            }
        });
    }
    ~SignalWatcher() {
        finishing_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool interrupted() const { return received_ != 0; }

  private:
    sigset_t signals_{};
    std::atomic<bool> finishing_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// What a person sees of one item at a time: on a terminal a line that rewrites itself, otherwise a
// plain line per ten percent.
class ProgressDisplay {
  public:
    ProgressDisplay(Console& console, std::string name)
        : console_(console), name_(std::move(name)) {}

    void update(const vc::EncodeProgress& update) {
        const int percent = static_cast<int>(std::floor(update.fraction * 100));
        std::string details;
        if (update.speed) {
            std::ostringstream speed;
            speed.precision(*update.speed < 10 ? 2 : 3);
            speed << *update.speed;
            details += " at " + speed.str() + "x";
        }
        if (update.seconds_left) {
            details += ", " + vc::format_clock(*update.seconds_left) + " left";
        }
        if (console_.terminal()) {
            console_.show_progress(name_ + ": " + std::to_string(percent) + " %" + details);
            return;
        }
        // Crossing several steps at once shows the last of them.
        if (const int step = percent / 10; step > last_step_) {
            last_step_ = step;
            console_.print_line(name_ + ": " + std::to_string(step * 10) + " %" + details);
        }
    }

  private:
    Console& console_;
    std::string name_;
    int last_step_ = 0;
};

// What the command line names an item by: a file by its name, an address as it is.
std::string display_name(const vc::JobItem& item) {
    return item.is_address ? item.source : fs::path(item.source).filename().string();
}

nlohmann::ordered_json json_result(const vc::ItemOutcome& outcome, vc::Purpose purpose) {
    // In the order the manual lists them, for people reading the lines.
    using json = nlohmann::ordered_json;
    json line;
    line["input"] = outcome.item.source;
    const auto& result = outcome.result;
    line["output"] = result ? json(result->path) : json(nullptr);
    line["ok"] = result.ok();
    line["purpose"] = vc::purpose_name(purpose);
    if (result) {
        line["reason"] = nullptr;
    } else {
        line["reason"] = result.reason().empty() ? outcome.failure_text : result.reason();
    }
    const std::optional<vc::OutputSummary> checked =
        result ? result->checked : std::optional<vc::OutputSummary>();
    const auto field = [&](const char* name, auto member) {
        line[name] = checked ? json((*checked).*member) : json(nullptr);
    };
    field("profile", &vc::OutputSummary::profile);
    field("pix_fmt", &vc::OutputSummary::pix_fmt);
    field("width", &vc::OutputSummary::width);
    field("height", &vc::OutputSummary::height);
    field("frame_rate", &vc::OutputSummary::frame_rate);
    field("constant_frame_rate", &vc::OutputSummary::constant_frame_rate);
    field("audio_tracks", &vc::OutputSummary::audio_tracks);
    field("audio_bits", &vc::OutputSummary::audio_bits);
    field("duration", &vc::OutputSummary::duration);
    field("size_bytes", &vc::OutputSummary::size_bytes);
    field("dnxhd_rate", &vc::OutputSummary::dnxhd_rate);
    field("deinterlaced", &vc::OutputSummary::deinterlaced);
    line["scan"] = checked ? json(vc::scan_text(checked->scan)) : json(nullptr);
    line["summary"] = result && !result->summary.empty() ? json(result->summary) : json(nullptr);
    line["warnings"] = result ? json(result->warnings) : json::array();
    line["seconds"] = outcome.seconds;
    line["recorded"] =
        result && result->recorded ? json(vc::iso_utc_text(*result->recorded)) : json(nullptr);
    return line;
}

// The inputs as items, in the order given: paths made absolute, so that no name can pass for an
// option or a protocol of ffmpeg's, and directories opened up.
std::vector<vc::JobItem> items_from(const std::vector<std::string>& inputs, bool recursive,
                                    Console& console, std::size_t& already_converted) {
    std::vector<vc::JobItem> items;
    for (const auto& input : inputs) {
        if (vc::is_web_address(input)) {
            items.push_back({input, true});
            continue;
        }
        const std::string path = fs::absolute(input).string();
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            // A missing or unreadable file fails as an item, with ffprobe's explanation.
            items.push_back({path, false});
            continue;
        }
        // A folder that holds earlier outputs beside its sources gives the sources alone. A card's
        // clips lie several folders down, and keep their place in the output's tree.
        const bool all_the_way_down = recursive || vc::is_card_folder(path);
        const auto found =
            all_the_way_down ? vc::videos_to_convert_under(path) : vc::videos_to_convert_in(path);
        for (const auto& problem : found.problems) {
            console.print_line(problem);
        }
        already_converted += found.already_converted;
        if (found.files.empty() && found.already_converted == 0) {
            console.print_line("No video files in '" + path + "'.");
        }
        for (const auto& file : found.files) {
            items.push_back({file, false, vc::subfolder_of(file, path)});
        }
    }
    if (already_converted > 0) {
        console.print_line(vc::skipped_text(already_converted));
    }
    return items;
}

int run(const Options& options, Console& console) {
    std::stop_source stop;
    // First, before any other thread exists, so that every thread has the signals blocked.
    SignalWatcher signals(stop, console);

    std::size_t already_converted = 0;
    const std::vector<vc::JobItem> items =
        items_from(options.inputs, options.recursive, console, already_converted);
    if (items.empty()) {
        // Folders whose videos were all converted before: done, not a failure.
        if (already_converted > 0) {
            return EXIT_SUCCESS;
        }
        console.print_line("Nothing to convert.");
        return EXIT_ITEM_FAILED;
    }

    const PrivateDir scratch;
    vc::JobSettings settings;
    settings.output_dir =
        fs::absolute(options.output_dir.empty() ? fs::current_path() : fs::path(options.output_dir))
            .string();
    settings.quality = options.quality;
    settings.purpose = options.purpose;
    settings.cookies = options.cookies;
    settings.log_path = scratch / "ffmpeg_output.log";
    settings.progress_path = scratch / "ffmpeg_progress.log";

    // The handlers come from the loop's several threads.
    std::mutex state_mutex;
    std::optional<ProgressDisplay> display;
    std::size_t announced = items.size();
    bool failed = false;
    bool output_lost = false;

    vc::JobEvents events;
    events.on_stage = [&](std::size_t index, vc::ItemStage stage) {
        const std::lock_guard lock(state_mutex);
        const std::string name = display_name(items[index]);
        if (index != announced) {
            announced = index;
            // Appended piece by piece: GCC 12 at -O3 takes `"[" + std::to_string(…)` for an
            // overlapping copy and -Werror=restrict stops a Release build.
            std::string line = "[";
            line += std::to_string(index + 1);
            line += "/";
            line += std::to_string(items.size());
            line += "] ";
            line += name;
            console.print_line(line);
        }
        if (stage == vc::ItemStage::downloading) {
            console.print_line("Downloading " + name + " with yt-dlp...");
        }
    };
    events.on_encode_start = [&](std::size_t index, std::optional<double>) {
        const std::lock_guard lock(state_mutex);
        display.emplace(console, display_name(items[index]));
    };
    events.on_encode_progress = [&](std::size_t, const vc::EncodeProgress& progress) {
        const std::lock_guard lock(state_mutex);
        if (display) {
            display->update(progress);
        }
    };
    events.on_item_finished = [&](std::size_t, const vc::ItemOutcome& outcome) {
        const std::lock_guard lock(state_mutex);
        const std::string name = display_name(outcome.item);
        const auto& result = outcome.result;
        if (result) {
            console.print_line(name + ": done: " + result->path +
                               (result->summary.empty() ? "" : " — " + result->summary));
            for (const auto& warning : result->warnings) {
                console.print_line(name + ": warning: " + warning);
            }
        } else if (outcome.cancelled) {
            console.print_line(name + ": stopped.");
        } else {
            failed = true;
            console.print_line(name + ": failed: " +
                               (result.reason().empty() ? outcome.failure_text : result.reason()));
        }
        if (options.json) {
            const std::string line =
                json_result(outcome, settings.purpose)
                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                '\n';
            // One write per line: lines of copies that share standard output stay whole.
            if (!write_all(STDOUT_FILENO, line) && !output_lost) {
                output_lost = true;
                console.print_line(std::string("Cannot write to standard output: ") +
                                   std::strerror(errno));
            }
        }
    };

    const auto outcomes = vc::run_items(items, settings, events, stop.get_token());
    if (signals.interrupted()) {
        const std::size_t skipped = items.size() - outcomes.size();
        if (skipped > 0) {
            console.print_line("Skipped " + std::to_string(skipped) + " of " +
                               std::to_string(items.size()) + " items.");
        }
        return EXIT_INTERRUPTED;
    }
    return failed || output_lost ? EXIT_ITEM_FAILED : EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A closed standard output must come back as an error, not end the program mid-encode.
    ::signal(SIGPIPE, SIG_IGN);
    // The program reads nothing; ffmpeg would read the terminal for its keys, and in a background
    // job be stopped for it.
    if (const vc::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC)); null) {
        ::dup2(null.get(), STDIN_FILENO);
    }

    Console console(::isatty(STDERR_FILENO) == 1);
    const ConsoleRedirect redirect(console);

    Options options;
    try {
        options = parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
        if (!options.help && !options.version) {
            if (options.inputs.empty()) {
                throw UsageError("no INPUT given");
            }
            std::error_code ec;
            if (!options.output_dir.empty() && !fs::is_directory(options.output_dir, ec)) {
                throw UsageError("the output directory '" + options.output_dir +
                                 "' does not exist or is not a directory");
            }
        }
    } catch (const UsageError& e) {
        console.print_line(std::string(PROGRAM) + ": " + e.what());
        std::cerr << USAGE << std::flush;
        return EXIT_USAGE;
    }
    if (options.help) {
        return write_all(STDOUT_FILENO, USAGE) ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    if (options.version) {
        return write_all(STDOUT_FILENO, std::string(PROGRAM) + " " + VC_VERSION + "\n")
                   ? EXIT_SUCCESS
                   : EXIT_FAILURE;
    }
    try {
        return run(options, console);
    } catch (const std::exception& e) {
        console.print_line(std::string(PROGRAM) + ": " + e.what());
        return EXIT_ITEM_FAILED;
    }
}
