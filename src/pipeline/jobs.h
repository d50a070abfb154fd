#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/config.h"
#include "pipeline/converter.h"
#include "pipeline/downloader.h"
#include "pipeline/result.h"
#include "pipeline/work_list.h"

// The item loop that the window's queue and the command line share: items one after the other,
// each downloaded (for an address) and converted, a failure not stopping the rest. One ffmpeg runs
// at a time; around it, the next item is downloaded or probed and the previous one checked and
// given its name, so that the encoder never waits for either.
namespace vc {

// The user's choices for a whole run.
struct JobSettings {
    std::string output_dir;
    std::string quality = config::DEFAULT_QUALITY_LEVEL;
    std::string cookies = "none";
    // ffmpeg's log and progress files (see ConvertOptions).
    std::string log_path = config::FFMPEG_LOG_FILE_PATH;
    std::string progress_path = PROGRESS_FILE_PATH;
    // Where the pipeline's lines for people go; never null.
    Console* console = &standard_console();
};

enum class ItemStage { downloading, converting };

// The failure_text of an item whose conversion failed, or whose source could not be read.
inline const std::string CONVERSION_FAILED_TEXT = "Conversion failed. Check logs for details.";

// How one item ended.
struct ItemOutcome {
    ItemId id = 0;
    JobItem item;
    Result<ConvertedFile> result = Failure{};
    // Stopped on request: not a failure to report.
    bool cancelled = false;
    // The short text of the stage that failed: "Download failed.", "Conversion failed. Check logs
    // for details.", or an unexpected failure's own text. Empty on success.
    std::string failure_text;
    // Whether ffmpeg was started for this item (so its log belongs to it).
    bool encoder_started = false;
    double seconds = 0;
};

// What the loop tells its caller as it goes, each naming the item by its id; any of them may be
// empty. They come from the loop's three threads, so a handler that keeps state guards it:
// on_taken, on_stage and on_download_progress from the one that prepares an item or the one that
// encodes, on_encode_start and on_encode_end from the one that encodes, on_item_finished from the
// one that checks.
struct JobEvents {
    // The loop has taken the item from the work list.
    std::function<void(ItemId id)> on_taken;
    std::function<void(ItemId id, ItemStage stage)> on_stage;
    // yt-dlp's report of how far the item's download has got.
    std::function<void(ItemId id, const DownloadProgress& progress)> on_download_progress;
    // ffmpeg is about to start, for a source of this duration (when known).
    std::function<void(ItemId id, std::optional<double> duration)> on_encode_start;
    // ffmpeg has ended (only after on_encode_start).
    std::function<void(ItemId id)> on_encode_end;
    std::function<void(ItemId id, const ItemOutcome& outcome)> on_item_finished;
};

// Takes items from `list` until it is empty, each downloaded (for an address) and converted;
// items appended meanwhile are run too.
//
// While an item encodes, the next one is taken and prepared when it needs it (an address is
// downloaded, a file without an earlier probe is probed): never more than one item ahead, so a
// queue of addresses does not fill the disk with waiting downloads. A file that needs nothing
// stays in the list until the encoder is free, so the user can still remove it. The finished
// file of an item is checked and moved to its name while the next one encodes.
//
// Reports: on_item_finished comes once an item's check has ended (at once for one that failed
// before it), in the order the items were taken from the list; so a report may come while the
// next item already encodes, but never before that of an item taken earlier.
//
// A stop ends every running tool, removes every partial file and every download whose encode had
// not begun, and leaves the items not yet taken in the list; each item taken is reported
// (cancelled, unless it had been finished and checked). Returns the items that ran, in the order
// they were reported. Never throws for an item: what the pipeline throws becomes that item's
// failure; what a handler throws ends the run and is thrown again here.
std::vector<ItemOutcome> run_work_list(WorkList& list, const JobSettings& settings,
                                       const JobEvents& events, std::stop_token stop = {});

// run_work_list over `items`, whose ids are their indexes.
std::vector<ItemOutcome> run_items(const std::vector<JobItem>& items, const JobSettings& settings,
                                   const JobEvents& events, std::stop_token stop = {});

// Whether `name`'s extension is one of the common video containers (case does not matter).
bool is_video_file_name(const std::string& name);

// The video files directly in `directory` (not in its subdirectories), sorted by name, as paths
// under `directory`.
std::vector<std::string> video_files_in(const std::string& directory);

// Whether `name` is named as this program names its outputs: "…_DR_compatible.mov", or with a
// counter "…_DR_compatible_2.mov".
bool is_output_name(const std::string& name);

// The video files of a folder to convert, and how many were left out as already converted.
struct FolderVideos {
    std::vector<std::string> files;
    std::size_t already_converted = 0;
};

// video_files_in(directory) without the outputs of earlier runs: files with an output's name
// (is_output_name) whose video is already DNxHR or DNxHD and whose sound is PCM. Only those names
// are probed, one ffprobe run each; a file that cannot be probed is kept.
FolderVideos videos_to_convert_in(const std::string& directory, std::stop_token stop = {});

// "Skipped 3 files that are already converted." ("Skipped 1 file that is …").
std::string skipped_text(std::size_t count);

// Whether `text` is a web address ("http://…" or "https://…").
bool is_web_address(const std::string& text);

}  // namespace vc
