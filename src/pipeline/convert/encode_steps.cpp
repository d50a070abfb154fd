#include "pipeline/convert/encode_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "pipeline/base/folders.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
#include "pipeline/convert/ffmpeg_log.h"
#include "pipeline/convert/plan.h"
#include "pipeline/convert/publish.h"
#include "pipeline/media/picture_sizes.h"
#include "pipeline/media/probe.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/tool_commands.h"

namespace vc::encode_steps {

Failure failed(Console& console, const std::string& reason) {
    console.error("Error: " + reason);
    return Failure{reason + "."};
}

std::optional<SourceStamp> stamp_of(const std::string& path, int& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        error = errno;
        return std::nullopt;
    }
    return SourceStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

// Why the output cannot stand for `path` when the source is no longer what `before` saw.
std::optional<std::string> source_change(const std::string& path,
                                         const std::optional<SourceStamp>& before) {
    if (!before) {
        return std::nullopt;
    }
    int error = 0;
    const std::optional<SourceStamp> now = stamp_of(path, error);
    if (!now) {
        return "'" + path + "' went away during the conversion: " + std::strerror(error) + ".";
    }
    if (now->device != before->device || now->inode != before->inode || now->size != before->size ||
        now->modified.tv_sec != before->modified.tv_sec ||
        now->modified.tv_nsec != before->modified.tv_nsec) {
        return "'" + path +
               "' changed during the conversion, so the output may not hold all of it.";
    }
    return std::nullopt;
}

Failure encoder_failure(const std::string& input, const ToolResult& result,
                        const std::string& log) {
    // A signal we did not send (the out-of-memory killer, a user's kill) cut the log short: its
    // last lines say nothing about the end.
    if (result.signal) {
        const char* name = ::sigabbrev_np(*result.signal);
        return Failure{"ffmpeg was killed by signal " + std::to_string(*result.signal) +
                       (name ? std::string(" (SIG") + name + ")" : std::string()) +
                       " while converting '" + input + "'."};
    }
    std::string why = ffmpeg_error_line(log);
    if (why.empty()) {
        why = result.description();
    }
    const std::string damage = damage_text(log);
    if (!damage.empty()) {
        why += "; the source is " + damage;
    }
    return Failure{"ffmpeg could not convert '" + input + "': " + why,
                   damage.empty() ? FailureKind::other : FailureKind::damaged};
}

// Opens the log file for ffmpeg's output, emptied. Throws std::system_error when it cannot.
UniqueFd open_log_file(const std::string& log_path) {
    UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "'" + log_path + "'");
    }
    return fd;
}

// A source whose name leaves no room for the output's additions gives a shorter one (see
// generate_output_path); the user is told, as the output cannot be found by the source's name.
void say_if_shortened(const std::string& input_file_path, const std::string& output_path,
                      Console& console) {
    const std::string stem =
        split_extension(std::filesystem::path(input_file_path).filename().string()).first;
    const std::string output_name = std::filesystem::path(output_path).filename().string();
    if (output_name.find(stem) == std::string::npos) {
        console.info("The name '" + printable(stem) +
                     "' is too long to be kept whole in the output's: it is shortened to '" +
                     printable(output_name) + "'.");
    }
}

// Refuses a conversion whose output would not fit in the free space of its directory, less what
// the other encodes under way into the same file system have still to write.
Result<SpaceReservation> reserve_space(const std::string& output_path, const ConversionPlan& plan,
                                       Console& console) {
    const std::string dir = directory_of(output_path);
    const auto free_space = free_bytes(dir);
    struct stat folder {};
    if (!free_space || ::stat(dir.c_str(), &folder) != 0) {
        const std::string reason =
            "Cannot write into the output directory '" + dir + "': " + std::strerror(errno);
        console.error("Error: " + reason);
        return Failure{reason + "."};
    }
    SpaceReservation reservation;
    if (!plan.estimated_bytes) {
        return reservation;
    }
    const auto needed = *plan.estimated_bytes;
    const std::uintmax_t free = *free_space;
    std::uintmax_t held = 0;
    if (SpaceLedger::reserve(folder.st_dev, needed, free, held, reservation)) {
        return reservation;
    }
    std::string reason = "Not enough space in '" + dir + "': the file needs about " +
                         human_size(needed) + " and " + human_size(free) + " are free";
    if (held > 0) {
        reason +=
            ", of which the files being converted beside it still need about " + human_size(held);
    }
    reason += ".";
    console.error("Error: " + reason);
    return Failure{reason, SpaceShortage{needed}};
}

// Editors sort and group clips by their files' dates, so an output is dated like its recording.
std::optional<std::timespec> file_time_for(const std::string& input_file_path,
                                           const SourceInfo& source) {
    if (source.recorded) {
        return std::timespec{static_cast<std::time_t>(source.recorded->time_since_epoch().count()),
                             0};
    }
    struct stat status {};
    if (::stat(input_file_path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_mtim;
}

// "'a.MP4', 'b.MP4'".
std::string join_names(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) {
        text += (text.empty() ? "'" : ", '") + path + "'";
    }
    return text;
}

// An output's arguments with the file's tags taken from ffmpeg's second input, the first part of
// a joined recording, instead of the joined input (a concat list carries no tags of its own).
std::vector<std::string> tags_from_first_part(std::vector<std::string> arguments,
                                              bool second_input) {
    if (second_input) {
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "-map_metadata" && arguments[i + 1] == "0") {
                arguments[i + 1] = "1";
            }
        }
    }
    return arguments;
}

std::string size_text(std::pair<int, int> size) {
    return std::to_string(size.first) + "×" + std::to_string(size.second);
}

// The first picture size of the source unlike its first one, when its size changes midway: ffmpeg
// then scales every later picture to the first size (its -autoscale), so the output keeps one.
std::optional<std::pair<int, int>> later_picture_size(const std::string& input,
                                                      const SourceInfo& source,
                                                      const std::stop_token& stop) {
    const double duration = source_video_duration(source);
    if (!(duration > 0)) {
        return std::nullopt;
    }
    const auto sizes = sampled_picture_sizes(input, source.start_time, duration, stop);
    for (const auto& size : sizes) {
        if (size != sizes.front()) {
            return size;
        }
    }
    return std::nullopt;
}

SizesBeside::SizesBeside(const std::string& input, const SourceInfo& source, std::stop_token stop,
                         std::function<void()> found)
    : thread_([this, input, &source, stop = std::move(stop), found = std::move(found)] {
          try {
              later_ = later_picture_size(input, source, stop);
          } catch (const std::exception&) {
              // Not sampled: taken for one size, as when ffprobe reads none.
          }
          if (later_) {
              found();
          }
      }) {}

std::optional<std::pair<int, int>> SizesBeside::later_size() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return later_;
}

bool SizesBeside::worth_sampling(const SourceInfo& source, bool joined) {
    return !joined && video_stream_of(source) && !source.encrypted;
}

LogFindings findings_in_log(const std::string& log_path) {
    try {
        const std::string log = read_log_file(log_path);
        return {damage_text(log), nothing_decoded_text(log)};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace vc::encode_steps
