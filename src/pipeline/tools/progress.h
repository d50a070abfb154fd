#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "pipeline/base/console.h"

// Reading ffmpeg's progress file ("-progress"): blocks of key=value lines, rewritten from the start
// by every run, growing by one block every half second or so while it runs.
namespace vc {

// The name of the progress file ffmpeg writes into the working directory.
inline constexpr const char* PROGRESS_FILE_PATH = "ffmpeg_progress.log";

struct ProgressReport {
    // The value of the last "out_time_ms" line in microseconds; absent when there is no such line
    // or its value is not a whole number.
    std::optional<std::int64_t> out_time_us;
    // The last "speed" value ("1.5x" gives 1.5); absent when there is none or it is "N/A".
    std::optional<double> speed;
};

ProgressReport parse_progress(std::string_view text);

// The last `max_bytes` of the file (all of it when shorter), starting at a line start. Absent when
// the file does not exist; throws std::system_error when it exists but cannot be read.
std::optional<std::string> read_file_tail(const std::string& path, std::size_t max_bytes = 4096);

// Reads the latest report from the end of the progress file: the cost does not grow with the file.
// Absent when the file does not exist or is not UTF-8 text.
std::optional<ProgressReport> read_progress_file(const std::string& path);

// What identifies one writing of a file: a new run of ffmpeg truncates it, which changes these.
struct FileStamp {
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::string& path);

// The position as a fraction of `duration`, held between 0 and 1; absent without a usable
// duration or position.
std::optional<double> progress_fraction(const ProgressReport& report,
                                        std::optional<double> duration);

// Seconds left at the reported speed; absent when it cannot be estimated.
std::optional<double> seconds_left(const ProgressReport& report, double duration);

// "1:23" or "1:02:03".
std::string format_clock(double seconds);

// One step of an encode as a person sees it.
struct EncodeProgress {
    double fraction = 0;                 // of the source's duration, 0 to 1
    std::optional<double> seconds_left;  // at the reported speed
    std::optional<double> speed;         // times real time
    bool operator==(const EncodeProgress&) const = default;
};

// How far a download has got, as yt-dlp reports it.
struct DownloadProgress {
    // Of the file being fetched, from 0 to 1; absent when the site gives no size. A download of
    // separate video and sound runs from 0 to 1 once for each.
    std::optional<double> fraction;
    // yt-dlp's estimate of the time left for that file, when it has one.
    std::optional<double> seconds_left;
};

// Looks at ffmpeg's progress file at `path` whenever asked, and tells each new fraction of
// `duration` once (nothing without a duration). A file that still carries `earlier_run`'s stamp is
// an earlier run's and is not read.
class ProgressWatch {
  public:
    ProgressWatch(std::string path, std::optional<double> duration,
                  std::optional<FileStamp> earlier_run);
    // The progress when it has moved since the last look; nothing otherwise. Throws what reading
    // the file throws.
    std::optional<EncodeProgress> look();

  private:
    std::string path_;
    std::optional<double> duration_;
    std::optional<FileStamp> earlier_run_;
    std::optional<double> shown_;
    bool fresh_ = false;
};

// Follows ffmpeg's progress file at `path` about ten times a second until `stop`, and tells
// `on_update` each new fraction of `duration` (nothing without a duration). A file that still
// carries `earlier_run`'s stamp is an earlier run's and is not read. A file that cannot be read
// ends it, with a warning on `console`.
void follow_progress_file(const std::string& path, std::optional<double> duration,
                          std::optional<FileStamp> earlier_run,
                          const std::function<void(const EncodeProgress&)>& on_update,
                          std::stop_token stop, Console& console = standard_console());

}  // namespace vc
