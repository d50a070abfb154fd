/*
 * Decides which inputs a conversion should take. Video files are picked from a folder by
 * extension, without entering subfolders, and those that are already output are set aside:
 * videos_to_convert_in tests the name first, then has ffprobe list the streams, and skips a file
 * only when both agree. Skipped files are counted, so that the caller can tell the user about
 * them.
 */
#include "pipeline/inputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "pipeline/config.h"
#include "pipeline/naming.h"
#include "pipeline/process.h"

namespace vc {

namespace fs = std::filesystem;

bool is_video_file_name(const std::string& name) {
    static const std::set<std::string> extensions = {
        ".mp4",  ".m4v", ".mov", ".qt",   ".mkv",  ".webm", ".avi",  ".wmv",  ".flv", ".mpg",
        ".mpeg", ".m2v", ".ts",  ".m2ts", ".mts",  ".mxf",  ".3gp",  ".3g2",  ".ogv", ".vob",
        ".dv",   ".y4m", ".f4v", ".asf",  ".divx", ".hevc", ".h264", ".mjpeg"};
    std::string extension = split_extension(name).second;
    // tolower is undefined for negative values other than EOF, which a plain char may hold for
    // non-ASCII bytes; hence the unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extensions.contains(extension);
}

std::vector<std::string> video_files_in(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error on the way ends the loop
    // with the files found so far.
    for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && is_video_file_name(it->path().filename().string())) {
            files.push_back(it->path().string());
        }
    }
    // Directory iteration has no specified order; sorting gives the same list each time.
    std::sort(files.begin(), files.end());
    return files;
}

bool is_output_name(const std::string& name) {
    const std::string ending = config::OUTPUT_SUFFIX + config::DEFAULT_CONTAINER;
    if (name.ends_with(ending)) {
        return name.size() > ending.size();
    }
    // "…_DR_compatible_N.mov", the names free_output_path gives when the first is taken.
    const auto [stem, extension] = split_extension(name);
    // For "clip_DR_compatible_2.mov" the last underscore splits the stem into "clip_DR_compatible"
    // and the counter "2". An empty counter is turned away here because all_of below would accept
    // it.
    const auto underscore = stem.rfind('_');
    if (extension != config::DEFAULT_CONTAINER || underscore == std::string::npos ||
        underscore + 1 == stem.size()) {
        return false;
    }
    const std::string counter = stem.substr(underscore + 1);
    const std::string before = stem.substr(0, underscore);
    return std::all_of(counter.begin(), counter.end(),
                       [](unsigned char c) { return std::isdigit(c); }) &&
           before.ends_with(config::OUTPUT_SUFFIX) && before.size() > config::OUTPUT_SUFFIX.size();
}

namespace {

// Whether the file at `path` holds what a conversion makes: DNxHR or DNxHD video, and PCM sound
// (or none).
bool is_converted_file(const std::string& path, const std::stop_token& stop) {
    const auto result =
        run_captured({config::FFPROBE_PATH, "-v", "error", "-show_entries",
                      "stream=codec_type,codec_name", "-of", "json", as_tool_path(path)},
                     stop);
    if (result.outcome != Outcome::succeeded) {
        return false;
    }
    // With false as its last argument, parse answers bad JSON with a discarded value instead of
    // throwing; is_object then turns that down.
    const auto answer = nlohmann::json::parse(result.out, nullptr, false);
    const auto streams = answer.is_object() ? answer.find("streams") : answer.end();
    if (!answer.is_object() || streams == answer.end() || !streams->is_array()) {
        return false;
    }
    bool video = false;
    for (const auto& stream : *streams) {
        if (!stream.is_object()) {
            return false;
        }
        const std::string type = stream.value("codec_type", "");
        const std::string codec = stream.value("codec_name", "");
        // Only the first video stream has its codec checked; further ones, and streams that are
        // neither video nor audio, do not count against the file. Each audio stream must be PCM.
        if (type == "video" && !video) {
            if (codec != config::DEFAULT_VIDEO_CODEC) {
                return false;
            }
            video = true;
        } else if (type == "audio" && !codec.starts_with("pcm_")) {
            return false;
        }
    }
    return video;
}

}  // namespace

FolderVideos videos_to_convert_in(const std::string& directory, std::stop_token stop) {
    FolderVideos found;
    for (auto& file : video_files_in(directory)) {
        // The name test is cheap and comes first, so ffprobe starts only for names that match. A
        // matching file that ffprobe fails on is kept for conversion, not skipped.
        if (is_output_name(fs::path(file).filename().string()) && is_converted_file(file, stop)) {
            ++found.already_converted;
        } else {
            found.files.push_back(std::move(file));
        }
    }
    return found;
}

std::string skipped_text(std::size_t count) {
    return "Skipped " + std::to_string(count) +
           (count == 1 ? " file that is already converted." : " files that are already converted.");
}

// Looks at the start alone, in lower case; the rest of the address is not checked.
bool is_web_address(const std::string& text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace vc
