#include "pipeline/jobs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline/downloader.h"
#include "pipeline/naming.h"
#include "pipeline/process.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

const std::string DOWNLOAD_FAILED = "Download failed.";
const std::string& CONVERSION_FAILED = CONVERSION_FAILED_TEXT;

using Clock = std::chrono::steady_clock;

// A download the loop made for an item whose encode has not begun: removed on a stop, so that a
// cancelled queue leaves no file the user did not get a conversion of. Once the encode begins the
// download stays beside its converted file.
class OwnedDownload {
  public:
    OwnedDownload() = default;
    explicit OwnedDownload(std::string path) : path_(std::move(path)) {}
    OwnedDownload(OwnedDownload&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    OwnedDownload& operator=(OwnedDownload&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    OwnedDownload(const OwnedDownload&) = delete;
    OwnedDownload& operator=(const OwnedDownload&) = delete;
    ~OwnedDownload() { remove(); }

    void release() { path_.clear(); }

  private:
    void remove() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
            path_.clear();
        }
    }
    std::string path_;
};

// An item taken from the list, with what had to happen before its encode: the download of an
// address, the probe of a file the window had not probed yet.
struct Prepared {
    WorkItem work;
    Clock::time_point taken;
    std::string input;
    // The probe's answer, when the prepare stage made one.
    std::optional<SourceInfo> analyzed;
    OwnedDownload download;
    // Set when preparing failed: the item goes on to be reported, not encoded.
    std::optional<ItemOutcome> failed;
};

// An item whose encode has ended, on its way to the check and its report.
struct Encoded {
    ItemOutcome outcome;
    Clock::time_point taken;
    // Holds the unchecked file; nothing when the item failed or stopped before or during its
    // encode.
    std::optional<EncodedFile> file;
};

ItemOutcome outcome_of(const WorkItem& work) {
    ItemOutcome outcome;
    outcome.id = work.id;
    outcome.item = work.item;
    return outcome;
}

// Whether the item needs work before its encode can start. One that does not stays in the list
// until the encoder is free, so that the user can still take it out.
bool needs_preparing(const WorkItem& work) {
    return work.item.is_address || !work.source;
}

ConvertOptions convert_options(const JobSettings& settings, const JobEvents& events,
                               const std::stop_token& stop) {
    ConvertOptions options;
    options.quality_level = settings.quality;
    options.log_path = settings.log_path;
    options.progress_path = settings.progress_path;
    options.stop = stop;
    options.probe_duration = static_cast<bool>(events.on_encode_start);
    options.console = settings.console;
    return options;
}

// Downloads an address and probes the file: everything an item needs before ffmpeg can start.
// What the pipeline throws becomes the item's failure.
Prepared prepare(WorkItem work, Clock::time_point taken, const JobSettings& settings,
                 const JobEvents& events, const std::stop_token& stop) {
    Prepared prepared{std::move(work), taken, {}, {}, {}, {}};
    const WorkItem& item = prepared.work;
    const ItemId id = item.id;
    prepared.input = item.item.source;
    try {
        if (item.item.is_address) {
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
                download_video(prepared.input, settings.output_dir, settings.cookies, stop,
                               on_progress, *settings.console);
            if (!downloaded) {
                prepared.failed = outcome_of(item);
                prepared.failed->result = Failure{downloaded.reason()};
                prepared.failed->failure_text = DOWNLOAD_FAILED;
                return prepared;
            }
            prepared.input = *downloaded;
            prepared.download = OwnedDownload(*downloaded);
        }
        if (item.item.is_address || !item.source) {
            prepared.analyzed =
                analyze_source(prepared.input, convert_options(settings, events, stop));
        }
    } catch (const std::exception& e) {
        prepared.failed = outcome_of(item);
        prepared.failed->result = Failure{e.what()};
        prepared.failed->failure_text = e.what();
    }
    return prepared;
}

// Runs the encode of a prepared item; what is left is its check.
Encoded encode(Prepared prepared, const JobSettings& settings, const JobEvents& events,
               const std::stop_token& stop) {
    Encoded encoded{prepared.failed ? std::move(*prepared.failed) : outcome_of(prepared.work),
                    prepared.taken,
                    {}};
    ItemOutcome& outcome = encoded.outcome;
    if (prepared.failed) {
        return encoded;
    }
    if (stop.stop_requested()) {
        outcome.result = Failure{"Conversion stopped."};
        return encoded;
    }
    const ItemId id = outcome.id;
    if (events.on_stage) {
        events.on_stage(id, ItemStage::converting);
    }
    prepared.download.release();
    ConvertOptions options = convert_options(settings, events, stop);
    options.on_encode_start = [&](std::optional<double> duration) {
        outcome.encoder_started = true;
        if (events.on_encode_start) {
            events.on_encode_start(id, duration);
        }
    };
    try {
        if (!prepared.analyzed) {
            options.source = prepared.work.source;
            prepared.analyzed = analyze_source(prepared.input, options);
        }
        auto file = encode_source(prepared.input, settings.output_dir, *prepared.analyzed, options);
        if (file) {
            encoded.file.emplace(std::move(file.value()));
        } else {
            outcome.result = Failure{file.reason()};
            outcome.failure_text = CONVERSION_FAILED;
        }
    } catch (const std::exception& e) {
        outcome.result = Failure{e.what()};
        outcome.failure_text = e.what();
    }
    if (outcome.encoder_started && events.on_encode_end) {
        events.on_encode_end(id);
    }
    return encoded;
}

// The loop's three stages and the two hand-overs of one item each between them. The calling
// thread encodes; one thread prepares the next item while it does, another checks and reports
// the previous one. Every wait is on `changed`, under `mutex`.
class StagedRun {
  public:
    StagedRun(WorkList& list, const JobSettings& settings, const JobEvents& events,
              const std::stop_token& outer)
        : list_(list),
          settings_(settings),
          events_(events),
          forward_stop_(outer, [this] { stop_.request_stop(); }) {}

    std::vector<ItemOutcome> run() {
        {
            std::jthread preparer([this] { guarded([this] { prepare_ahead(); }); });
            std::jthread finisher([this] {
                guarded([this] { finish_each(); });
                const std::lock_guard lock(mutex_);
                finisher_gone_ = true;
                changed_.notify_all();
            });
            guarded([this] { encode_each(); });
            {
                const std::lock_guard lock(mutex_);
                ending_ = true;
                encoder_done_ = true;
            }
            changed_.notify_all();
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(outcomes_);
    }

  private:
    enum class Ahead { idle, preparing, ready };

    // What a caller's event handler throws ends the run, and run() throws it again.
    template <typename Body>
    void guarded(Body body) {
        try {
            body();
        } catch (...) {
            {
                const std::lock_guard lock(mutex_);
                if (!error_) {
                    error_ = std::current_exception();
                }
            }
            stop_.request_stop();
            changed_.notify_all();
        }
    }

    void encode_each() {
        while (auto next = next_item()) {
            // The next item is prepared while this one encodes: the two wait on different things,
            // the network or ffprobe's start against the processor.
            {
                const std::lock_guard lock(mutex_);
                encoding_ = true;
                prefetch_wanted_ = true;
            }
            changed_.notify_all();
            Encoded encoded = encode(std::move(*next), settings_, events_, stop_.get_token());
            std::unique_lock lock(mutex_);
            encoding_ = false;
            changed_.wait(lock, [this] { return !to_finish_ || finisher_gone_; });
            if (finisher_gone_) {
                return;
            }
            to_finish_.emplace(std::move(encoded));
            lock.unlock();
            changed_.notify_all();
        }
    }

    // The item to encode next: the one prepared ahead, else the list's first (prepared here).
    // Nothing once the list is empty, or after a stop.
    std::optional<Prepared> next_item() {
        std::unique_lock lock(mutex_);
        prefetch_wanted_ = false;
        changed_.wait(lock, [this] { return ahead_state_ != Ahead::preparing; });
        if (ahead_state_ == Ahead::ready) {
            ahead_state_ = Ahead::idle;
            return std::exchange(ahead_, std::nullopt);
        }
        if (stop_.stop_requested()) {
            return std::nullopt;
        }
        auto work = list_.take();
        lock.unlock();
        if (!work) {
            return std::nullopt;
        }
        const auto taken = Clock::now();
        if (events_.on_taken) {
            events_.on_taken(work->id);
        }
        if (!needs_preparing(*work)) {
            Prepared prepared{std::move(*work), taken, {}, {}, {}, {}};
            prepared.input = prepared.work.item.source;
            return prepared;
        }
        return prepare(std::move(*work), taken, settings_, events_, stop_.get_token());
    }

    // At most one item ahead of the encoder, and only one that needs work: a queue of addresses
    // never fills the disk with downloads waiting for their turn.
    void prepare_ahead() {
        const std::stop_token stop = stop_.get_token();
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, stop, [this] {
                return ending_ || (prefetch_wanted_ && ahead_state_ == Ahead::idle);
            });
            if (ending_ || stop.stop_requested()) {
                return;
            }
            const auto front = list_.peek();
            if (!front) {
                // Items the user adds while this encode runs are still prepared ahead.
                changed_.wait_for(lock, stop, std::chrono::milliseconds(200),
                                  [this] { return ending_ || !encoding_; });
                if (!encoding_) {
                    prefetch_wanted_ = false;
                }
                continue;
            }
            prefetch_wanted_ = false;
            if (!needs_preparing(*front)) {
                continue;
            }
            // The user may have removed the front item since the peek; whatever comes first now
            // is the next item either way.
            auto work = list_.take();
            if (!work) {
                continue;
            }
            ahead_state_ = Ahead::preparing;
            lock.unlock();
            const auto taken = Clock::now();
            std::optional<Prepared> prepared;
            try {
                if (events_.on_taken) {
                    events_.on_taken(work->id);
                }
                prepared = prepare(std::move(*work), taken, settings_, events_, stop);
            } catch (...) {
                lock.lock();
                ahead_state_ = Ahead::idle;
                changed_.notify_all();
                throw;
            }
            lock.lock();
            ahead_ = std::move(prepared);
            ahead_state_ = Ahead::ready;
            changed_.notify_all();
        }
    }

    void finish_each() {
        const std::stop_token stop = stop_.get_token();
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return to_finish_ || encoder_done_; });
            if (!to_finish_) {
                return;
            }
            Encoded encoded = std::move(*to_finish_);
            to_finish_.reset();
            lock.unlock();
            changed_.notify_all();
            ItemOutcome& outcome = encoded.outcome;
            if (encoded.file) {
                try {
                    outcome.result = finish_conversion(std::move(*encoded.file), stop);
                    if (!outcome.result) {
                        outcome.failure_text = CONVERSION_FAILED;
                    }
                } catch (const std::exception& e) {
                    outcome.result = Failure{e.what()};
                    outcome.failure_text = e.what();
                }
                encoded.file.reset();
            }
            // A file that was finished stands even when the stop came a moment too late.
            outcome.cancelled = !outcome.result && stop.stop_requested();
            outcome.seconds = std::chrono::duration<double>(Clock::now() - encoded.taken).count();
            if (events_.on_item_finished) {
                events_.on_item_finished(outcome.id, outcome);
            }
            lock.lock();
            outcomes_.push_back(std::move(outcome));
        }
    }

    WorkList& list_;
    const JobSettings& settings_;
    const JobEvents& events_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> forward_stop_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool ending_ = false;
    bool encoding_ = false;
    bool encoder_done_ = false;
    bool finisher_gone_ = false;
    bool prefetch_wanted_ = false;
    Ahead ahead_state_ = Ahead::idle;
    std::optional<Prepared> ahead_;
    std::optional<Encoded> to_finish_;
    std::vector<ItemOutcome> outcomes_;
    std::exception_ptr error_;
};

}  // namespace

std::vector<ItemOutcome> run_work_list(WorkList& list, const JobSettings& settings,
                                       const JobEvents& events, std::stop_token stop) {
    return StagedRun(list, settings, events, stop).run();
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

bool is_output_name(const std::string& name) {
    const std::string ending = config::OUTPUT_SUFFIX + config::DEFAULT_CONTAINER;
    if (name.ends_with(ending)) {
        return name.size() > ending.size();
    }
    // "…_DR_compatible_N.mov", the names free_output_path gives when the first is taken.
    const auto [stem, extension] = split_extension(name);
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

bool is_web_address(const std::string& text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace vc
