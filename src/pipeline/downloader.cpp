#include "pipeline/downloader.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <vector>

#include "pipeline/naming.h"
#include "pipeline/probe.h"
#include "pipeline/process.h"
#include "pipeline/text.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

constexpr const char* DOWNLOAD_NAME = "yt_dlp_downloaded_video.mp4";
constexpr int FILE_CHECKS = 5;
constexpr std::chrono::seconds FILE_CHECK_PAUSE{1};

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Every download gets a name of its own: with one fixed name, yt-dlp finds the earlier video there,
// calls it "already downloaded" and the earlier video would be converted again.
fs::path free_download_path(const fs::path& dir) {
    return first_free_path((dir / DOWNLOAD_NAME).string());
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

// Whether `name` is one of the files yt-dlp makes on the way to `target`: "<target>.part",
// "<target>.ytdl", fragments "<target>.part-Frag3", per-format pieces "<stem>.f137.mp4(.part)" and
// the merger's "<stem>.temp.mp4".
bool is_partial_of(const std::string& name, const fs::path& target) {
    const std::string target_name = target.filename().string();
    const std::string stem = target.stem().string();
    for (const std::string& prefix : {target_name + ".", stem + ".f", stem + ".temp."}) {
        if (name.size() > prefix.size() && name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::set<std::string> partial_files(const fs::path& target) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(target.parent_path(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_partial_of(name, target)) {
            names.insert(name);
        }
    }
    return names;
}

// Removes the partial files of `target` that were not there before the download started, so an
// interrupted download of the user's own survives.
void remove_new_partial_files(const fs::path& target, const std::set<std::string>& earlier) {
    for (const auto& name : partial_files(target)) {
        if (!earlier.contains(name)) {
            std::error_code ec;
            fs::remove(target.parent_path() / name, ec);
        }
    }
}

// yt-dlp may finish writing the file a moment after it has ended, so look a few times.
Result<std::string> await_download(const fs::path& target, const std::stop_token& stop) {
    for (int check = 1; check <= FILE_CHECKS; ++check) {
        if (entry_exists(target)) {
            return target.string();
        }
        if (!sleep_unless_stopped(FILE_CHECK_PAUSE, stop)) {
            std::cerr << "Download stopped." << std::endl;
            return Failure{"Download stopped."};
        }
    }
    std::cerr << "Error: Downloaded file not found at expected path after " << FILE_CHECKS
              << " retries: " << target.string() << std::endl;
    return Failure{"yt-dlp finished, but no file appeared at '" + target.string() + "'."};
}

std::vector<std::string> download_command(const std::string& url, const fs::path& target,
                                          const std::optional<std::string>& cookies_from_browser) {
    std::vector<std::string> command = {"yt-dlp",
                                        "--format",
                                        "bestvideo[ext!=webm]+bestaudio[ext!=webm]/best[ext!=webm]",
                                        "--output",
                                        as_output_template(as_tool_path(target.string())),
                                        "--no-playlist",
                                        "--quiet",
                                        "--no-warnings",
                                        url};
    if (cookies_from_browser && !cookies_from_browser->empty() && *cookies_from_browser != "none") {
        command.insert(command.end(), {"--cookies-from-browser", *cookies_from_browser});
    }
    return command;
}

// yt-dlp's own explanation: its last "ERROR: " line, else its last line, else how it ended.
std::string download_problem(const ToolResult& result) {
    const auto lines = split_lines(result.err);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->starts_with("ERROR: ")) {
            // yt-dlp asks for a bug report after errors it does not recognise, 404s included; the
            // request is not for our users.
            const std::string line = it->substr(0, it->find("; please report this issue"));
            return strip(line.substr(7));
        }
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!strip(*it).empty()) {
            return strip(*it);
        }
    }
    return result.description();
}

Result<std::string> run_download(const std::vector<std::string>& command, const std::string& url,
                                 const fs::path& target, const std::stop_token& stop) {
    const auto earlier_partials = partial_files(target);
    // yt-dlp runs ffmpeg to join video and sound; its own group lets a stop end both.
    RunOptions options;
    options.own_process_group = true;
    const ToolResult result = run_captured(command, stop, options);

    if (result.stopped) {
        remove_new_partial_files(target, earlier_partials);
        std::cerr << "Download stopped; removed its partial files." << std::endl;
        return Failure{"Download stopped."};
    }
    require_text(result);
    switch (result.outcome) {
        case Outcome::succeeded:
            return await_download(target, stop);
        case Outcome::not_found:
            std::cerr << "Error: yt-dlp not found. Please ensure yt-dlp is installed and in your "
                         "PATH."
                      << std::endl;
            return Failure{"yt-dlp not found. Please ensure yt-dlp is installed and in your PATH."};
        case Outcome::failed:
            break;
    }
    std::cerr << "Error running yt-dlp: " << result.description() << '\n'
              << "yt-dlp Stderr: " << result.err << std::endl;
    return Failure{"Could not download '" + url + "': " + download_problem(result)};
}

}  // namespace

Result<std::string> download_video(const std::string& url,
                                   const std::optional<std::string>& output_dir,
                                   const std::optional<std::string>& cookies_from_browser,
                                   std::stop_token stop) {
    const auto unexpected = [](const std::exception& e) {
        const std::string what =
            std::string("An unexpected error occurred during download: ") + e.what();
        std::cerr << what << std::endl;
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
        std::cerr << "Error: " << what << std::endl;
        return Failure{what};
    }
    // yt-dlp would read such an address as an option.
    if (url.starts_with("-")) {
        const std::string what = "The address '" + url + "' is not a web address.";
        std::cerr << "Error: " << what << std::endl;
        return Failure{what};
    }
    if (stop.stop_requested()) {
        return Failure{"Download stopped."};
    }

    const fs::path target = free_download_path(dir);
    try {
        return run_download(download_command(url, target, cookies_from_browser), url, target, stop);
    } catch (const std::exception& e) {
        return unexpected(e);
    }
}

}  // namespace vc
