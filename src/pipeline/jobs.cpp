#include "pipeline/jobs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "pipeline/downloader.h"
#include "pipeline/naming.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

const std::string DOWNLOAD_FAILED = "Download failed.";
const std::string& CONVERSION_FAILED = CONVERSION_FAILED_TEXT;

// One item, start to end. What the pipeline throws is left to the caller.
void run_item(const WorkItem& work, const JobSettings& settings, const JobEvents& events,
              const std::stop_token& stop, ItemOutcome& outcome) {
    const ItemId id = work.id;
    std::string input = outcome.item.source;
    if (outcome.item.is_address) {
        if (events.on_stage) {
            events.on_stage(id, ItemStage::downloading);
        }
        std::function<void(const DownloadProgress&)> on_progress;
        if (events.on_download_progress) {
            on_progress = [&](const DownloadProgress& progress) {
                events.on_download_progress(id, progress);
            };
        }
        const auto downloaded =
            download_video(input, settings.output_dir, settings.cookies, stop, on_progress);
        if (!downloaded) {
            outcome.result = Failure{downloaded.reason()};
            outcome.failure_text = DOWNLOAD_FAILED;
            return;
        }
        input = *downloaded;
    }
    if (events.on_stage) {
        events.on_stage(id, ItemStage::converting);
    }
    ConvertOptions options;
    options.quality_level = settings.quality;
    options.log_path = settings.log_path;
    options.progress_path = settings.progress_path;
    options.stop = stop;
    options.probe_duration = static_cast<bool>(events.on_encode_start);
    if (!outcome.item.is_address) {
        options.source = work.source;
    }
    options.on_encode_start = [&](std::optional<double> duration) {
        outcome.encoder_started = true;
        if (events.on_encode_start) {
            events.on_encode_start(id, duration);
        }
    };
    try {
        outcome.result = convert_video(input, settings.output_dir, options);
    } catch (...) {
        if (outcome.encoder_started && events.on_encode_end) {
            events.on_encode_end(id);
        }
        throw;
    }
    if (outcome.encoder_started && events.on_encode_end) {
        events.on_encode_end(id);
    }
    if (!outcome.result) {
        outcome.failure_text = CONVERSION_FAILED;
    }
}

}  // namespace

std::vector<ItemOutcome> run_work_list(WorkList& list, const JobSettings& settings,
                                       const JobEvents& events, std::stop_token stop) {
    std::vector<ItemOutcome> outcomes;
    while (!stop.stop_requested()) {
        auto work = list.take();
        if (!work) {
            break;
        }
        if (events.on_taken) {
            events.on_taken(work->id);
        }
        const auto started = std::chrono::steady_clock::now();
        ItemOutcome outcome;
        outcome.id = work->id;
        outcome.item = work->item;
        try {
            run_item(*work, settings, events, stop, outcome);
        } catch (const std::exception& e) {
            outcome.result = Failure{e.what()};
            outcome.failure_text = e.what();
        }
        // A file that was finished stands even when the stop came a moment too late.
        outcome.cancelled = !outcome.result && stop.stop_requested();
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (events.on_item_finished) {
            events.on_item_finished(work->id, outcome);
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

std::vector<ItemOutcome> run_items(const std::vector<JobItem>& items, const JobSettings& settings,
                                   const JobEvents& events, std::stop_token stop) {
    WorkList list(items);
    return run_work_list(list, settings, events, std::move(stop));
}

bool is_video_file_name(const std::string& name) {
    static const std::set<std::string> extensions = {
        ".mp4",  ".m4v", ".mov", ".qt",   ".mkv",  ".webm", ".avi",  ".wmv",  ".flv", ".mpg",
        ".mpeg", ".m2v", ".ts",  ".m2ts", ".mts",  ".mxf",  ".3gp",  ".3g2",  ".ogv", ".vob",
        ".dv",   ".y4m", ".f4v", ".asf",  ".divx", ".hevc", ".h264", ".mjpeg"};
    std::string extension = split_extension(name).second;
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extensions.contains(extension);
}

std::vector<std::string> video_files_in(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && is_video_file_name(it->path().filename().string())) {
            files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool is_web_address(const std::string& text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace vc
