#include "pipeline/sources/downloader.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/media/probe.h"
#include "pipeline/sources/download_environment.h"
#include "pipeline/tools/process.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

constexpr const char* DOWNLOAD_NAME = "yt_dlp_downloaded_video.mp4";
constexpr int FILE_CHECKS = 5;
constexpr std::chrono::seconds FILE_CHECK_PAUSE{1};

// Video and sound that an MP4 holds, else one MP4-like file; only a page that has neither gets
// WebM (or whatever else it offers), which the converter reads just as well.
constexpr const char* FORMAT =
    "bestvideo[ext!=webm]+bestaudio[ext!=webm]/best[ext!=webm]/bestvideo+bestaudio/best";

// yt-dlp's standard output carries only what these templates print, one report a line.
constexpr std::string_view PROGRESS_TAG = "[vc-progress] ";
constexpr std::string_view FILE_TAG = "[vc-file] ";
constexpr std::string_view TITLE_TAG = "[vc-title] ";
const std::string PROGRESS_TEMPLATE = "download:" + std::string(PROGRESS_TAG) +
                                      "%(progress.downloaded_bytes)s %(progress.total_bytes)s "
                                      "%(progress.total_bytes_estimate)s %(progress.eta)s";
// As JSON, so that no character of the directory can break the line.
const std::string FILE_TEMPLATE = "after_move:" + std::string(FILE_TAG) + "%(filepath)j";
const std::string TITLE_TEMPLATE = "after_move:" + std::string(TITLE_TAG) + "%(title)j";

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// The beginnings of the names of the files yt-dlp makes on the way to `target`: "<target>.part",
// "<target>.ytdl", fragments "<target>.part-Frag3", the merged "<target>.webm" when the streams
// need another container, per-format pieces "<stem>.f137.mp4(.part)" and the merger's
// "<stem>.temp.mp4".
std::array<std::string, 3> partial_prefixes(const fs::path& target) {
    const std::string stem = target.stem().string();
    return {target.filename().string() + ".", stem + ".f", stem + ".temp."};
}

bool is_partial_of(const std::string& name, const fs::path& target) {
    for (const std::string& prefix : partial_prefixes(target)) {
        if (name.size() > prefix.size() && name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

bool has_partial(const std::set<std::string>& names, const fs::path& target) {
    for (const std::string& prefix : partial_prefixes(target)) {
        const auto after = names.upper_bound(prefix);
        if (after != names.end() && after->starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// Every download gets a name of its own: with one fixed name, yt-dlp finds the earlier video there,
// calls it "already downloaded" and the earlier video would be converted again. A name with
// leftovers of another download is not free either: yt-dlp would continue that download's ".part"
// with this video's bytes, or take its pieces for this one's.
fs::path free_download_path(const fs::path& dir, const std::set<std::string>& names) {
    return first_free_path((dir / DOWNLOAD_NAME).string(), {}, [&names](const std::string& path) {
        return has_partial(names, fs::path(path));
    });
}

// yt-dlp reads "--output" as a template in which "%" starts a field; "%%" stands for a plain "%".
std::string as_output_template(const std::string& path) {
    std::string escaped;
    for (const char c : path) {
        escaped += c;
        if (c == '%') {
            escaped += '%';
        }
    }
    return escaped;
}

// Removes the partial files of `target` that were not there before the download started, so an
// interrupted download of the user's own survives.
void remove_new_partial_files(const fs::path& target, const std::set<std::string>& earlier) {
    for (const auto& name : names_in(target.parent_path())) {
        if (is_partial_of(name, target) && !earlier.contains(name)) {
            std::error_code ec;
            fs::remove(target.parent_path() / name, ec);
        }
    }
}

// The name yt-dlp reports for the finished file, from its line '[vc-file] "/dir/name"'. Only the
// name is read: the directory is the download's own, and the name is plain ASCII since the
// template is ours.
std::optional<std::string> reported_name(const std::string& out) {
    for (const auto& line : split_lines(out)) {
        if (!line.starts_with(FILE_TAG) || !line.ends_with('"')) {
            continue;
        }
        const std::string quoted = line.substr(FILE_TAG.size());
        const size_t slash = quoted.rfind('/');
        const size_t start = slash == std::string::npos ? 1 : slash + 1;
        if (quoted.size() < 2 || start >= quoted.size() - 1) {
            continue;
        }
        const std::string name = quoted.substr(start, quoted.size() - 1 - start);
        if (name.find_first_of("\\\"") == std::string::npos && name != "." && name != "..") {
            return name;
        }
    }
    return std::nullopt;
}

// The video's title as yt-dlp reports it, from its line '[vc-title] "A title"'; "" when none.
std::string reported_title(const std::string& out) {
    for (const auto& line : split_lines(out)) {
        if (!line.starts_with(TITLE_TAG)) {
            continue;
        }
        const auto title = nlohmann::json::parse(line.substr(TITLE_TAG.size()), nullptr, false);
        if (title.is_string()) {
            return title.get<std::string>();
        }
    }
    return {};
}

// The finished download at `landed`, renamed after the video's title with the free-name rule
// ("A title.mp4", "A title_1.mp4", …, none where another download's leftovers lie); where it is
// when the title gives no name or every try finds the name taken.
fs::path named_after_title(const fs::path& landed, const std::string& title) {
    const fs::path dir = landed.parent_path();
    const std::string extension = landed.extension().string();
    const std::size_t longest = longest_name_in(dir.string());
    if (longest <= extension.size() + COUNTER_ROOM) {
        return landed;
    }
    const std::string stem = file_name_from_title(title, longest - extension.size() - COUNTER_ROOM);
    if (stem.empty()) {
        return landed;
    }
    // Another copy may take the free name between the look and the move.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::set<std::string> names = names_in(dir);
        const std::string free = first_free_path(
            (dir / (stem + extension)).string(), {},
            [&names](const std::string& path) { return has_partial(names, fs::path(path)); });
        if (free == landed.string()) {
            return landed;
        }
        if (const int error = move_without_replacing(landed.string(), free); error != EEXIST) {
            return error == 0 ? fs::path(free) : landed;
        }
    }
    return landed;
}

// yt-dlp puts streams that it had to merge into another container at "<target>.webm" or
// "<target>.mkv"; the download belongs at `target`, where the job looks for it. When it cannot be
// moved there without replacing something, it is used where it is.
fs::path move_into_place(const fs::path& landed, const fs::path& target) {
    return move_without_replacing(landed.string(), target.string()) == 0 ? target : landed;
}

// yt-dlp may finish writing the file a moment after it has ended, so look a few times.
Result<std::string> await_download(const fs::path& target, const std::stop_token& stop,
                                   Console& console) {
    for (int check = 1; check <= FILE_CHECKS; ++check) {
        if (entry_exists(target)) {
            return target.string();
        }
        if (!sleep_unless_stopped(FILE_CHECK_PAUSE, stop)) {
            console.warning("Download stopped.");
            return Failure{"Download stopped.", FailureKind::stopped};
        }
    }
    console.error("Error: Downloaded file not found at expected path after " +
                  std::to_string(FILE_CHECKS) + " retries: " + target.string());
    return Failure{"yt-dlp finished, but no file appeared at '" + target.string() + "'.",
                   FailureKind::download_failed};
}

// No configuration file, wherever it lies, and no cache add to what the command says.
std::vector<std::string> download_command(const std::string& url, const fs::path& target,
                                          const std::optional<std::string>& cookies_from_browser,
                                          const Environment& program) {
    std::vector<std::string> command = {"yt-dlp",
                                        "--format",
                                        FORMAT,
                                        "--output",
                                        as_output_template(as_tool_path(target.string())),
                                        "--no-playlist",
                                        "--quiet",
                                        "--no-warnings",
                                        "--progress",
                                        "--newline",
                                        "--progress-template",
                                        PROGRESS_TEMPLATE,
                                        "--print",
                                        FILE_TEMPLATE,
                                        "--print",
                                        TITLE_TEMPLATE,
                                        url,
                                        "--ignore-config",
                                        "--no-cache-dir"};
    if (cookies_from_browser && !cookies_from_browser->empty() && *cookies_from_browser != "none") {
        command.insert(command.end(),
                       {"--cookies-from-browser", cookies_source(*cookies_from_browser, program)});
    }
    return command;
}

// yt-dlp's own explanation: its last "ERROR: " line, else its last line, else how it ended.
std::string download_problem(const ToolResult& result) {
    const auto lines = split_lines(result.err);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!it->starts_with("ERROR:")) {
            continue;
        }
        std::string line = strip(it->substr(6));
        // Some errors (a connection cut mid-download) come as an empty "ERROR: " line with the
        // cause on the lines after it.
        for (auto next = it.base(); line.empty() && next != lines.end(); ++next) {
            line = strip(*next);
            for (const std::string_view noise : {"[download] ", "Got error: "}) {
                if (line.starts_with(noise)) {
                    line.erase(0, noise.size());
                }
            }
        }
        // yt-dlp asks for a bug report after errors it does not recognise, 404s included; the
        // request is not for our users.
        line = strip(line.substr(0, line.find("; please report this issue")));
        if (!line.empty()) {
            return line;
        }
    }
    // A line that ends at its colon ("ERROR:") promises an explanation that never came.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (const std::string line = strip(*it); !line.empty() && !line.ends_with(':')) {
            return line;
        }
    }
    return result.description();
}

// The file yt-dlp has finished, moved to `target` when it landed beside it. Only a file that
// was not there before the download is moved.
Result<std::string> finished_download(const ToolResult& result, const fs::path& target,
                                      const std::set<std::string>& earlier,
                                      const std::stop_token& stop, Console& console) {
    const auto name = reported_name(result.out);
    if (!name || *name == target.filename().string() || earlier.contains(*name)) {
        return await_download(target, stop, console);
    }
    const fs::path landed = target.parent_path() / *name;
    const auto found = await_download(landed, stop, console);
    if (!found) {
        return found;
    }
    return move_into_place(landed, target).string();
}

Result<std::string> run_download(const std::vector<std::string>& command, const std::string& url,
                                 const fs::path& target, const std::set<std::string>& earlier,
                                 const std::stop_token& stop,
                                 const std::function<void(const DownloadProgress&)>& on_progress,
                                 Console& console) {
    // yt-dlp runs ffmpeg to join video and sound; its own group lets a stop end both.
    RunOptions options;
    options.own_process_group = true;
    const PrivateHome home;
    options.environment = downloader_environment(current_environment(), home.path());
    if (on_progress) {
        options.on_stdout_line = [&on_progress](std::string_view line) {
            if (const auto progress = parse_download_progress(line)) {
                on_progress(*progress);
            }
        };
    }
    const ToolResult result = run_captured(command, stop, options);

    if (result.stopped) {
        remove_new_partial_files(target, earlier);
        console.warning("Download stopped; removed its partial files.");
        return Failure{"Download stopped.", FailureKind::stopped};
    }
    require_text(result);
    switch (result.outcome) {
        case ToolExit::succeeded: {
            const auto finished = finished_download(result, target, earlier, stop, console);
            if (!finished) {
                return finished;
            }
            return named_after_title(*finished, reported_title(result.out)).string();
        }
        case ToolExit::not_found:
            console.error(
                "Error: yt-dlp not found. Please ensure yt-dlp is installed and in your PATH.");
            return Failure{"yt-dlp not found. Please ensure yt-dlp is installed and in your PATH.",
                           FailureKind::tool_missing};
        case ToolExit::failed:
            break;
    }
    console.error("Error running yt-dlp: " + result.description() +
                  "\nyt-dlp Stderr: " + result.err);
    return Failure{"Could not download '" + url + "': " + download_problem(result),
                   FailureKind::download_failed};
}

// A number of a progress report; yt-dlp writes "NA" for one it does not know.
std::optional<double> report_number(std::string_view word) {
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size() || !std::isfinite(value) ||
        value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<DownloadProgress> parse_download_progress(std::string_view line) {
    if (!line.starts_with(PROGRESS_TAG)) {
        return std::nullopt;
    }
    line.remove_prefix(PROGRESS_TAG.size());
    std::vector<std::optional<double>> numbers;
    while (!line.empty()) {
        const size_t space = line.find(' ');
        numbers.push_back(report_number(line.substr(0, space)));
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    if (numbers.size() != 4) {
        return std::nullopt;
    }
    const auto& downloaded = numbers[0];
    const auto& total = numbers[1];
    // Fragmented downloads know only an estimate of their size, which the download may pass.
    const auto& estimate = numbers[2];
    DownloadProgress progress;
    for (const auto& size : {total, estimate}) {
        if (downloaded && size && *size > 0) {
            progress.fraction = std::min(1.0, *downloaded / *size);
            break;
        }
    }
    progress.seconds_left = numbers[3];
    return progress;
}

Result<std::string> download_video(const std::string& url,
                                   const std::optional<std::string>& output_dir,
                                   const std::optional<std::string>& cookies_from_browser,
                                   std::stop_token stop,
                                   const std::function<void(const DownloadProgress&)>& on_progress,
                                   Console& console) {
    const auto unexpected = [&console](const std::exception& e) {
        const std::string what =
            std::string("An unexpected error occurred during download: ") + e.what();
        console.error(what);
        return Failure{what};
    };
    std::string dir;
    try {
        dir = output_dir ? *output_dir : fs::current_path().string();
    } catch (const std::exception& e) {
        return unexpected(e);
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        const std::string what =
            "Output directory '" + dir + "' for download does not exist or is not a directory.";
        console.error("Error: " + what);
        return Failure{what};
    }
    // yt-dlp would read such an address as an option.
    if (url.starts_with("-")) {
        const std::string what = "The address '" + url + "' is not a web address.";
        console.error("Error: " + what);
        return Failure{what, FailureKind::download_failed};
    }
    if (stop.stop_requested()) {
        return Failure{"Download stopped.", FailureKind::stopped};
    }

    const auto earlier = names_in(dir);
    const fs::path target = free_download_path(dir, earlier);
    try {
        return run_download(
            download_command(url, target, cookies_from_browser, current_environment()), url, target,
            earlier, stop, on_progress, console);
    } catch (const std::exception& e) {
        return unexpected(e);
    }
}

}  // namespace vc
