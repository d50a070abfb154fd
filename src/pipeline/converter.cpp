/*
 * Converts one video by running ffmpeg and reports progress and errors on the console.
 * convert_video probes the input, picks a profile from the quality level and picture height,
 * chooses a free output name, builds the command and runs it with its output sent to a log file.
 * The result then decides between success, a message, removing a partial file after a stop, or
 * printing the end of that log. The log and progress files have fixed names, so two conversions
 * sharing them at the same time would overwrite each other's.
 */
#include "pipeline/converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "pipeline/process.h"
#include "pipeline/text.h"
#include "pipeline/unique_fd.h"
#include "pipeline/probe.h"
#include "pipeline/naming.h"

namespace vc {
namespace {

// A missing, null or empty "streams" counts as none, which lets convert_video go on to read the
// first element.
bool has_streams(const std::optional<nlohmann::json>& info) {
    if (!info || !info->is_object()) {
        return false;
    }
    const auto it = info->find("streams");
    return it != info->end() && !it->is_null() && !it->empty();
}

// Returns a reference into the configuration's table, not a copy. Heights up to and including 1080
// use the "1080p" entry and anything taller the "1440p" one, so 2160 gets "1440p" as well.
const std::string& profile_for(const std::string& quality_level, double height) {
    const auto level = config::DNXHD_PROFILES.find(quality_level);
    if (level == config::DNXHD_PROFILES.end()) {
        throw std::invalid_argument("Unknown quality level: '" + quality_level + "'");
    }
    return level->second.at(height > 1080 ? "1440p" : "1080p");
}

// Runs when a conversion has already failed, so an unreadable log is reported and swallowed rather
// than thrown over the original error.
void print_log_tail() {
    std::string log;
    try {
        log = read_text_file(config::FFMPEG_LOG_FILE_PATH);
    } catch (const std::exception& e) {
        std::cerr << "Could not read FFmpeg log file: " << e.what() << std::endl;
        return;
    }
    std::cerr << "Last 10 lines of FFmpeg log:\n";
    for (const auto& line : last_lines(log, 10)) {
        std::cerr << strip(line) << '\n';
    }
    std::cerr.flush();
}

// Opens the log file for ffmpeg's output, emptied. Throws std::system_error when it cannot.
UniqueFd open_log_file() {
    // Emptying the file keeps an earlier run's lines out of what print_log_tail shows. O_CLOEXEC
    // keeps this descriptor from staying open in programs that are started.
    UniqueFd fd(::open(config::FFMPEG_LOG_FILE_PATH.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(),
                                "'" + config::FFMPEG_LOG_FILE_PATH + "'");
    }
    return fd;
}

}  // namespace

std::string free_output_path(const std::string& base_path) {
    // The warning names the base path each time, even when the name just found taken was a
    // numbered one.
    return first_free_path(base_path, [&base_path](const std::string& next) {
        std::cerr << "Warning: Output file '" << base_path << "' already exists. Trying '" << next
                  << "'." << std::endl;
    });
}

bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level, const std::string& video_codec,
                   const std::string& audio_codec, const std::string& output_suffix,
                   const std::string& output_prefix, const std::string& output_ext,
                   std::stop_token stop) {
    std::cout << "Analyzing input file: " << input_file_path << std::endl;
    const auto [video_info, audio_info] = probe_streams(input_file_path, stop);

    if (!has_streams(video_info)) {
        std::cerr << "Error: Could not retrieve video stream information. Aborting conversion."
                  << std::endl;
        return false;
    }
    const auto& stream = (*video_info)["streams"][0];
    if (!stream.is_object()) {
        throw std::runtime_error("The video stream information is not an object: " + stream.dump());
    }
    // Both members must be present, though only the height is used below, to choose the profile.
    for (const char* member : {"width", "height"}) {
        if (!stream.contains(member)) {
            std::cerr << "Error parsing video stream info: '" << member << "'" << std::endl;
            return false;
        }
    }
    const auto height = stream.at("height").get<double>();
    // An unknown quality level throws here, before an output name is chosen or ffmpeg is started.
    const std::string& profile = profile_for(quality_level, height);

    const std::string output_path = free_output_path(generate_output_path(
        input_file_path, output_dir, output_suffix, output_prefix, output_ext));
    std::cout << "Converting '" << input_file_path << "' to '" << output_path << "'" << std::endl;

    std::vector<std::string> command = {config::FFMPEG_PATH};
    command.insert(command.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   config::FFMPEG_GLOBAL_OPTIONS.end());
    // Order matters to ffmpeg: what stands before "-i" belongs to the input or the whole run, what
    // follows it belongs to the output, and the output path has to close the command.
    command.insert(command.end(), {"-progress", PROGRESS_FILE_PATH, "-i",
                                   as_tool_path(input_file_path), "-c:v", video_codec, "-profile:v",
                                   profile, "-pix_fmt", config::pix_fmt_for_profile(profile)});
    // A failed sound probe and a source without sound look the same here: both give a warning and
    // a video-only file.
    if (has_streams(audio_info)) {
        command.insert(command.end(), {"-c:a", audio_codec});
    } else {
        std::cerr << "Warning: No audio stream found or parsed. Output will be video-only."
                  << std::endl;
        command.emplace_back("-an");
    }
    command.push_back(as_tool_path(output_path));

    ToolResult result;
    try {
        // The descriptor belongs to this block, so it is released before print_log_tail opens the
        // log for reading. Failing to open the log ends the conversion with false instead of an
        // exception.
        const UniqueFd log = open_log_file();
        result = run_logged(command, log.get(), stop);
    } catch (const std::exception& e) {
        std::cerr << "An unexpected error occurred: " << e.what() << std::endl;
        return false;
    }

    // Success is tested before the stop flag: if a stop arrives just as ffmpeg finishes properly,
    // the complete file is kept and the call returns true. Only a failed outcome goes on to the
    // code below the switch.
    switch (result.outcome) {
        case Outcome::succeeded:
            return true;
        case Outcome::not_found:
            std::cerr
                << "Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH."
                << std::endl;
            return false;
        case Outcome::failed:
            break;
    }
    if (result.stopped) {
        // The file was free when we chose it, so whatever stands there now is ffmpeg's partial
        // output.
        std::error_code ec;
        // ffmpeg may have been stopped before it created the file, in which case there is nothing
        // to remove; the error_code form keeps other failures from throwing.
        std::filesystem::remove(output_path, ec);
        std::cerr << "Conversion stopped; removed the partial output '" << output_path << "'."
                  << std::endl;
        return false;
    }
    // Unlike a stop, a failed run leaves in place whatever ffmpeg wrote, so a later attempt would
    // then get a numbered name.
    std::cerr << "Error during FFmpeg conversion: " << result.description() << '\n'
              << "Check " << config::FFMPEG_LOG_FILE_PATH << " for details." << std::endl;
    print_log_tail();
    return false;
}

}  // namespace vc
