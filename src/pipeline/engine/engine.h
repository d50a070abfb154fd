#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/base/console.h"
#include "pipeline/base/result.h"
#include "pipeline/convert/converted_file.h"
#include "pipeline/engine/machine_share.h"
#include "pipeline/engine/run_control.h"
#include "pipeline/engine/work_list.h"
#include "pipeline/tools/progress.h"

// The engine that runs a work list through a recipe's three stages: prepare, encode, finish. It
// knows how to schedule them, not what they do, nor what kind of output they make: the conversion
// is a recipe (conversion_recipe.h), which the window and the command line run through it.
namespace vc {

// Where a whole run writes; every stage is handed it. What the run makes is the recipe's.
struct JobSettings {
    std::string output_dir;
    // The encoder's log and progress files. The window keeps the fixed names in the working
    // directory that its users know; a caller that may run beside another copy of itself gives
    // each run files of its own.
    std::string log_path = config::FFMPEG_LOG_FILE_PATH;
    std::string progress_path = PROGRESS_FILE_PATH;
    // When set, each item whose encoder ran keeps its log in a file of its own in this folder too
    // (item_log_path; the folder is made, private, when first needed), so that a failure shows
    // its own log; log_path then holds the last item's.
    std::string item_log_dir;
    // Where the pipeline's lines for people go; never null.
    Console* console = &standard_console();
    // Whether the check's summary line goes to `console` too (ConvertOptions::say_summary).
    bool say_summary = true;
    // How many items may encode at once; 0 lets the machine decide (its cores and memory:
    // files_at_once_for).
    int files_at_once = 1;
};

enum class ItemStage { downloading, converting };

// How one item ended.
struct ItemOutcome {
    ItemId id = 0;
    JobItem item;
    Result<ConvertedFile> result = Failure{};
    // Stopped on request: not a failure to report.
    bool cancelled = false;
    // Stopped alone (RunControl::stop_item) while the run went on; cancelled too.
    bool skipped = false;
    // The short text of the stage that failed: "Download failed.", "Conversion failed. Check logs
    // for details.", or an unexpected failure's own text. Empty on success.
    std::string failure_text;
    // Whether the encoder was started for this item (so its log belongs to it).
    bool encoder_started = false;
    double seconds = 0;
};

// What the engine tells its caller as it goes, each naming the item by its id; any of them may be
// empty. They come from the engine's threads, so a handler that keeps state guards it: on_taken,
// on_stage and on_download_progress from the one that prepares an item or the one that encodes,
// on_encode_start, on_encode_progress and on_encode_end from the one that encodes the item
// (progress perhaps from a helper of it; with several encodes at once, several such threads call
// them at the same time, each for its own item), on_item_finished from the one that finishes. What
// a handler throws ends the run: no handler is called after it, and the run throws it again.
struct JobEvents {
    // The engine has taken the item from the work list.
    std::function<void(ItemId id)> on_taken;
    std::function<void(ItemId id, ItemStage stage)> on_stage;
    // The downloader's report of how far the item's download has got.
    std::function<void(ItemId id, const DownloadProgress& progress)> on_download_progress;
    // The item's download is done: `file` is where it lies.
    std::function<void(ItemId id, const std::string& file)> on_downloaded;
    // The encoder is about to start, for a source of this duration (when known).
    std::function<void(ItemId id, std::optional<double> duration)> on_encode_start;
    // How far the encoder has got; only when that has changed since the last report.
    std::function<void(ItemId id, const EncodeProgress& progress)> on_encode_progress;
    // The encoder has ended (only after on_encode_start).
    std::function<void(ItemId id)> on_encode_end;
    // The item's finish stage (its check) begins, on the thread that finishes; only for an item
    // whose encode made something.
    std::function<void(ItemId id)> on_finish_start;
    std::function<void(ItemId id, const ItemOutcome& outcome)> on_item_finished;
};

// What a stage made of an item and hands on to the next one (a download, an unfinished file).
// The engine moves it along without looking inside. Destroying it removes whatever it still owns,
// so an item that goes no further (a stop, a failure) leaves nothing behind.
class StageWork {
  public:
    StageWork() = default;
    StageWork(const StageWork&) = delete;
    StageWork& operator=(const StageWork&) = delete;
    virtual ~StageWork() = default;
};

// Why an item goes no further than a stage.
struct StageFailure {
    // The item's Failure, whole, and its failure_text.
    static StageFailure of(const Failure& failure, std::string text) {
        return {failure.reason, std::move(text), failure.space, failure.kind};
    }

    std::string reason;  // the item's Failure
    std::string text;    // its failure_text
    // The Failure's want of space, if that is why.
    std::optional<SpaceShortage> space = std::nullopt;
    // The Failure's kind, which the item's outcome keeps.
    FailureKind kind = FailureKind::other;
};

// What a prepare or encode stage hands on: its work, or why the item ends there.
struct StageResult {
    StageResult(std::unique_ptr<StageWork> made) : work(std::move(made)) {}  // NOLINT
    StageResult(StageFailure why) : failure(std::move(why)) {}               // NOLINT

    std::unique_ptr<StageWork> work;
    std::optional<StageFailure> failure;
};

// What the finish stage makes of an item.
struct FinishResult {
    Result<ConvertedFile> result = Failure{};
    // Set when the result is a failure.
    std::string failure_text;
};

// What the prepare stage may tell the engine's caller about its item.
struct PrepareReport {
    std::function<void(ItemStage stage)> stage;
    std::function<void(const DownloadProgress& progress)> download_progress;
    // Empty when nobody listens.
    std::function<void(const std::string& file)> downloaded = {};
};

// What the encode stage tells the engine about its item.
struct EncodeReport {
    // The encoder is about to start, for a source of this duration (when known).
    std::function<void(std::optional<double> duration)> started;
    // How far it has got; may come from a thread of the stage's own. Empty when nobody listens.
    std::function<void(const EncodeProgress& progress)> progress;
    // The run's pause: the encoder's tool is held stopped while it is paused (RunOptions::pause).
    const PauseGate* pause = nullptr;
    // The run's share of the machine: the stage takes its encoder's place in it (its threads,
    // its memory) once it knows the source's picture. None, no limit.
    MachineShare* share = nullptr;
};

// A recipe: the three stages the engine runs each item through. Several items are in different
// stages at once, each stage on a thread of its own (and several encodes at once when the run
// allows it), so a stage keeps no state between calls. A
// stage may throw: what it throws becomes its item's failure. Each stage ends promptly on `stop`,
// removing what it was making.
struct Recipe {
    // Whether the item has work to do before its encode (a download, a probe). One that has none
    // stays in the list until the encoder is free, so that the user can still take it out, and
    // goes to the encode stage with nothing prepared.
    std::function<bool(const WorkItem& item)> needs_preparing;
    std::function<StageResult(const WorkItem& item, const JobSettings& settings,
                              const PrepareReport& report, std::stop_token stop)>
        prepare;
    // Runs the encoder; `prepared` is what prepare handed on, or nothing.
    std::function<StageResult(const WorkItem& item, std::unique_ptr<StageWork> prepared,
                              const JobSettings& settings, const EncodeReport& report,
                              std::stop_token stop)>
        encode;
    // Checks what encode handed on and gives it its name.
    std::function<FinishResult(const WorkItem& item, std::unique_ptr<StageWork> encoded,
                               std::stop_token stop)>
        finish;
};

// A stage's work as the type its recipe made it; nothing for nothing.
template <typename Work>
std::unique_ptr<Work> work_as(std::unique_ptr<StageWork> work) {
    return std::unique_ptr<Work>(static_cast<Work*>(work.release()));
}

// Takes items from `list` until it is empty and runs each through `recipe`'s stages; items
// appended meanwhile are run too, and a failure does not stop the rest. A list held open
// (WorkList::hold_open) is waited on when empty, until it is closed or the run is stopped.
//
// Up to `settings.files_at_once` items encode at once (files_at_once_for; with 1, one after the
// other), each on an encoder thread of its own. While they encode, the next item is taken and
// prepared when it needs it: never more than one item ahead of the encoders, besides the one each
// free encoder prepares for itself, so a queue of addresses does not fill the disk with waiting
// downloads. Items that have encoded are finished meanwhile, one at a time.
//
// Reports: on_item_finished comes once an item's finish stage has ended (at once for one that
// failed before it), in the order the items' encodes ended. With one encode at a time that is the
// order the items were taken from the list: a report may come while the next item already
// encodes, but never before that of an item taken earlier. With several, an item that encodes
// faster is reported before one taken earlier.
//
// A stop reaches every stage that runs, destroys the work of every item not finished (which removes
// what it made), and leaves the items not yet taken in the list; each item taken is reported
// (cancelled, unless it had been finished). Returns the items that ran, in the order they were
// reported. What a handler throws ends the run and is thrown again here.
//
// With `control`, the caller may stop one item taken (it reaches that item's stages alone, and
// the run goes on) and pause the run: no item is taken or starts its encode while it is paused,
// and the encode stages hold their encoders still (EncodeReport::pause), all of them.
std::vector<ItemOutcome> run_engine(const Recipe& recipe, WorkList& list,
                                    const JobSettings& settings, const JobEvents& events,
                                    std::stop_token stop = {}, RunControl* control = nullptr);

}  // namespace vc
