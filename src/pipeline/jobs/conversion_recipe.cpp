#include "pipeline/jobs/conversion_recipe.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline/base/folders.h"
#include "pipeline/convert/converter.h"
#include "pipeline/sources/downloader.h"
#include "pipeline/tools/progress.h"

namespace vc {
namespace {

// A download made for an item whose encode has not begun: removed when the item goes no further,
// so that a cancelled queue leaves no file the user did not get a conversion of. Once the encode
// begins the download stays beside its converted file.
class OwnedDownload {
  public:
    OwnedDownload() = default;
    OwnedDownload(const OwnedDownload&) = delete;
    OwnedDownload& operator=(const OwnedDownload&) = delete;
    ~OwnedDownload() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

    void hold(std::string path) { path_ = std::move(path); }
    void release() { path_.clear(); }

  private:
    std::string path_;
};

// What the prepare stage makes of an item: the file to encode, and the probe's answer.
struct PreparedSource : StageWork {
    std::string input;
    std::optional<SourceInfo> source_info;
    OwnedDownload download;
};

// A finished encode waiting for its check.
struct EncodedSource : StageWork {
    explicit EncodedSource(EncodedFile encoded) : file(std::move(encoded)) {}
    EncodedFile file;
};

bool needs_preparing(const WorkItem& work) {
    return work.item.is_address || !work.source_info;
}

ConvertOptions convert_options(const RunChoices& choices, const JobSettings& settings,
                               bool probe_duration, std::stop_token stop) {
    ConvertOptions options;
    options.kind = choices.kind;
    options.quality_level = choices.quality;
    options.proxy = choices.proxy;
    options.log_path = settings.log_path;
    options.progress_path = settings.progress_path;
    options.stop = std::move(stop);
    options.probe_duration = probe_duration;
    options.console = settings.console;
    options.say_summary = settings.say_summary;
    return options;
}

ConvertOptions item_options(const JobItem& item, const RunChoices& choices,
                            const JobSettings& settings, bool probe_duration,
                            std::stop_token stop) {
    ConvertOptions options = convert_options(choices, settings, probe_duration, std::move(stop));
    if (!item.is_address && item.parts.size() > 1) {
        options.parts = item.parts;
    }
    return options;
}

// Downloads an address and probes the file: everything an item needs before ffmpeg can start.
StageResult prepare(const WorkItem& work, const RunChoices& choices, const JobSettings& settings,
                    const PrepareReport& report, std::stop_token stop, bool probe_duration) {
    auto prepared = std::make_unique<PreparedSource>();
    prepared->input = work.item.source;
    if (work.item.is_address) {
        report.stage(ItemStage::downloading);
        const auto downloaded =
            download_video(prepared->input, settings.output_dir, choices.cookies, stop,
                           report.download_progress, *settings.console);
        if (!downloaded) {
            Failure failure = downloaded.failure();
            if (failure.kind == FailureKind::other) {
                failure.kind = FailureKind::download_failed;
            }
            return StageFailure::of(failure, DOWNLOAD_FAILED_TEXT);
        }
        prepared->input = *downloaded;
        prepared->download.hold(*downloaded);
        if (report.downloaded) {
            report.downloaded(*downloaded);
        }
    }
    prepared->source_info = analyze_source(
        prepared->input, item_options(work.item, choices, settings, probe_duration, stop));
    return std::unique_ptr<StageWork>(std::move(prepared));
}

// The directory the item's output goes into: its subfolder of the output directory, made when
// missing.
Result<std::string> output_dir_for(const JobItem& item, const JobSettings& settings) {
    if (item.output_subdir.empty()) {
        return settings.output_dir;
    }
    const std::filesystem::path dir =
        std::filesystem::path(settings.output_dir) / item.output_subdir;
    if (const std::error_code ec = make_folders(dir.string()); ec) {
        const std::string reason =
            "Cannot create the output folder '" + dir.string() + "': " + ec.message();
        settings.console->error("Error: " + reason);
        return Failure{reason + "."};
    }
    return dir.string();
}

// Follows ffmpeg's progress file on a thread of its own, from the start of the encoder until the
// object goes. The file's stamp from before the start tells an earlier run's file from this one's.
class ProgressFollower {
  public:
    ProgressFollower(const std::string& path, double duration,
                     const std::function<void(const EncodeProgress&)>& on_progress,
                     Console& console)
        : thread_([&path, duration, earlier_run = stamp_of(path), &on_progress,
                   &console](std::stop_token done) {
              follow_progress_file(path, duration, earlier_run, on_progress, done, console);
          }) {}

  private:
    std::jthread thread_;
};

// The files the item's encoder writes its log and progress into. With one encode at a time they
// are the run's (JobSettings::log_path, progress_path), and once the encode is over, however it
// ended, the log is copied into the item's own file when the run keeps one. With several at once
// each encode writes files of its own: the log into the item's own file (or one beside the run's
// when the run keeps none), which then becomes the run's log too, so that the run's log is that of
// the last encode to end; the progress file goes with the encode. A log that cannot be kept is
// said on the console; the run goes on.
class EncoderFiles {
  public:
    EncoderFiles(const WorkItem& work, const JobSettings& settings, bool several)
        : work_(work), settings_(settings), several_(several) {
        log_path_ = settings.log_path;
        progress_path_ = settings.progress_path;
        if (!several_) {
            return;
        }
        const std::string tag = "." + std::to_string(work.id);
        progress_path_ = with_tag(settings.progress_path, tag);
        own_log_ = !settings.item_log_dir.empty() && make_log_dir();
        log_path_ = own_log_ ? item_log_path(settings.item_log_dir, work.id, work.item)
                             : with_tag(settings.log_path, tag);
    }
    EncoderFiles(const EncoderFiles&) = delete;
    EncoderFiles& operator=(const EncoderFiles&) = delete;
    ~EncoderFiles() {
        std::error_code ec;
        if (several_) {
            std::filesystem::remove(progress_path_, ec);
        }
        if (!started_) {
            if (several_) {
                std::filesystem::remove(log_path_, ec);
            }
            return;
        }
        if (!several_) {
            if (!settings_.item_log_dir.empty() && make_log_dir()) {
                keep(settings_.log_path,
                     item_log_path(settings_.item_log_dir, work_.id, work_.item));
            }
        } else if (own_log_) {
            keep(log_path_, settings_.log_path);
        } else {
            std::filesystem::rename(log_path_, settings_.log_path, ec);
            if (ec) {
                warn(settings_.log_path, ec);
            }
        }
    }

    const std::string& log_path() const { return log_path_; }
    const std::string& progress_path() const { return progress_path_; }
    void started() { started_ = true; }

  private:
    // "ffmpeg_progress.log" with `tag` before its extension: "ffmpeg_progress.3.log".
    static std::string with_tag(const std::string& path, const std::string& tag) {
        const std::filesystem::path file(path);
        return (file.parent_path() / (file.stem().string() + tag + file.extension().string()))
            .string();
    }

    bool make_log_dir() const {
        namespace fs = std::filesystem;
        const std::string& dir = settings_.item_log_dir;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            fs::create_directories(dir, ec);
            // Logs name the user's files: the run's folder is the user's alone.
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
        return fs::is_directory(dir, ec);
    }

    // Copies `from` to `to` whole: another encode's copy may be under way at the same time, and
    // whoever reads `to` sees one log or the other, never a mix.
    void keep(const std::string& from, const std::string& to) const {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (!several_) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        } else {
            const std::string part = to + ".part-" + std::to_string(work_.id);
            fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
            if (!ec) {
                fs::rename(part, to, ec);
            }
            if (ec) {
                fs::remove(part);
            }
        }
        if (ec) {
            warn(to, ec);
        }
    }

    void warn(const std::string& kept, const std::error_code& ec) const {
        settings_.console->error("Warning: The encoder's log cannot be kept in '" + kept +
                                 "': " + ec.message());
    }

    const WorkItem& work_;
    const JobSettings& settings_;
    const bool several_;
    bool own_log_ = false;
    std::string log_path_;
    std::string progress_path_;
    bool started_ = false;
};

// What the encode of `source` needs of the machine's memory: its picture, and whether the output
// keeps more than 8 bits (a deep source, the archive level, or high above 1080 lines).
EncodeNeed encode_need(const SourceInfo& source, const std::string& quality) {
    EncodeNeed need;
    if (!source.video || !source.video->is_object()) {
        return need;
    }
    const auto streams = source.video->find("streams");
    if (streams == source.video->end() || !streams->is_array() || streams->empty() ||
        !(*streams)[0].is_object()) {
        return need;
    }
    const auto& stream = (*streams)[0];
    need.width = std::max(0, stream.value("width", 0));
    need.height = std::max(0, stream.value("height", 0));
    const std::string pix_fmt = stream.value("pix_fmt", "");
    need.ten_bit = pix_fmt.find("10") != std::string::npos ||
                   pix_fmt.find("12") != std::string::npos || quality == "archive" ||
                   (quality == "high" && need.height > 1080);
    return need;
}

StageResult encode(const WorkItem& work, std::unique_ptr<StageWork> prepared_work,
                   const RunChoices& choices, const JobSettings& settings,
                   const EncodeReport& report, std::stop_token stop, bool probe_duration) {
    std::unique_ptr<PreparedSource> prepared = work_as<PreparedSource>(std::move(prepared_work));
    if (!prepared) {
        prepared = std::make_unique<PreparedSource>();
        prepared->input = work.item.source;
    }
    prepared->download.release();
    // Made before the follower, so that the log is kept once ffmpeg and its follower are done.
    EncoderFiles files(work, settings, report.share != nullptr && report.share->encoders() > 1);
    std::optional<ProgressFollower> follower;
    ConvertOptions options = item_options(work.item, choices, settings, probe_duration, stop);
    options.log_path = files.log_path();
    options.progress_path = files.progress_path();
    options.pause = report.pause;
    options.on_encode_start = [&](std::optional<double> duration) {
        files.started();
        report.started(duration);
        if (report.progress && duration) {
            follower.emplace(files.progress_path(), *duration, report.progress, *settings.console);
        }
    };
    if (!prepared->source_info) {
        options.source_info = work.source_info;
        prepared->source_info = analyze_source(prepared->input, options);
    }
    // The encode's place in the machine, once its picture is known: it waits here while the
    // encodes already running leave too little memory for it.
    std::optional<MachineShare::Admission> admitted;
    if (report.share != nullptr) {
        admitted = report.share->admit(encode_need(*prepared->source_info, choices.quality), stop);
        if (!admitted) {
            return StageFailure::of({"Conversion stopped.", FailureKind::stopped},
                                    CONVERSION_FAILED_TEXT);
        }
        options.encoder_threads = admitted->threads();
    }
    const auto output_dir = output_dir_for(work.item, settings);
    if (!output_dir) {
        return StageFailure::of(output_dir.failure(), CONVERSION_FAILED_TEXT);
    }
    auto encoded = encode_source(prepared->input, *output_dir, *prepared->source_info, options);
    follower.reset();
    if (!encoded) {
        return StageFailure::of(encoded.failure(), CONVERSION_FAILED_TEXT);
    }
    return std::unique_ptr<StageWork>(std::make_unique<EncodedSource>(std::move(encoded.value())));
}

FinishResult finish(const WorkItem&, std::unique_ptr<StageWork> encoded_work,
                    std::stop_token stop) {
    auto encoded = work_as<EncodedSource>(std::move(encoded_work));
    FinishResult finished;
    finished.result = finish_conversion(std::move(encoded->file), std::move(stop));
    if (!finished.result) {
        finished.failure_text = CONVERSION_FAILED_TEXT;
    }
    return finished;
}

}  // namespace

std::string item_log_path(const std::string& dir, ItemId id, const JobItem& item) {
    std::string name =
        item.is_address ? item.source : std::filesystem::path(item.source).filename().string();
    // An address or an odd file name gives a plain, short file name.
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || !(std::isalnum(u) || c == '.' || c == '-' || c == '_')) {
            c = '_';
        }
    }
    constexpr std::size_t LONGEST = 80;
    if (name.size() > LONGEST) {
        name.resize(LONGEST);
    }
    return (std::filesystem::path(dir) / (std::to_string(id) + "-" + name + ".log")).string();
}

Recipe conversion_recipe(const RunChoices& choices, bool probe_duration) {
    Recipe recipe;
    recipe.needs_preparing = needs_preparing;
    recipe.prepare = [choices, probe_duration](const WorkItem& work, const JobSettings& settings,
                                               const PrepareReport& report, std::stop_token stop) {
        return prepare(work, choices, settings, report, std::move(stop), probe_duration);
    };
    recipe.encode = [choices, probe_duration](const WorkItem& work,
                                              std::unique_ptr<StageWork> prepared,
                                              const JobSettings& settings,
                                              const EncodeReport& report, std::stop_token stop) {
        return encode(work, std::move(prepared), choices, settings, report, std::move(stop),
                      probe_duration);
    };
    recipe.finish = finish;
    return recipe;
}

std::vector<ItemOutcome> run_work_list(WorkList& list, const RunChoices& choices,
                                       const JobSettings& settings, const JobEvents& events,
                                       std::stop_token stop, RunControl* control) {
    // A duration is probed only for whom it is of use: the progress of the encode.
    const bool probe_duration = events.on_encode_start || events.on_encode_progress;
    return run_engine(conversion_recipe(choices, probe_duration), list, settings, events,
                      std::move(stop), control);
}

std::vector<ItemOutcome> run_items(const std::vector<JobItem>& items, const RunChoices& choices,
                                   const JobSettings& settings, const JobEvents& events,
                                   std::stop_token stop) {
    WorkList list(items);
    return run_work_list(list, choices, settings, events, std::move(stop));
}

std::string planned_output(const JobItem& item, const std::string& output_dir,
                           const OutputKind& kind) {
    const std::string dir = item.output_subdir.empty()
                                ? output_dir
                                : (std::filesystem::path(output_dir) / item.output_subdir).string();
    return kind.output_path(item.source, dir, ConvertOptions{});
}

}  // namespace vc
