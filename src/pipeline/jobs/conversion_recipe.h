#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/engine/engine.h"
#include "pipeline/engine/work_list.h"
#include "pipeline/kind_choices.h"
#include "pipeline/kinds.h"

// The conversion as the engine's recipe, and the engine running it: the run the window's queue
// and the command line share. An address is downloaded and a file probed in the prepare stage,
// ffmpeg encodes into a hidden partial file, and the finish stage checks the file and gives it
// its name. Items go one after the other, a failure not stopping the rest. One ffmpeg runs at a
// time; around it, the next item is downloaded or probed and the previous one checked and given
// its name, so that the encoder never waits for either.
namespace vc {

// What the user chose for a run's items.
struct RunChoices {
    // What each item becomes: its plan, its name, its check.
    const OutputKind* kind = &default_kind();
    std::string quality = config::DEFAULT_QUALITY_LEVEL;
    // A proxy beside each output, for a kind that takes them.
    ProxySize proxy = ProxySize::none;
    // The browser whose cookies yt-dlp uses to download an address; "none" for none.
    std::string cookies = "none";
};

// The failure_text of an item whose conversion failed, or whose source could not be read.
inline const std::string CONVERSION_FAILED_TEXT = "Conversion failed. Check logs for details.";

// The failure_text of an address whose download failed.
inline const std::string DOWNLOAD_FAILED_TEXT = "Download failed.";

// The recipe that makes `choices.kind`'s output of each item. `probe_duration` also has a source's
// duration probed, for the progress of its encode (see ConvertOptions). The encode stage follows
// ffmpeg's progress file while ffmpeg runs, when the engine has a listener for it.
Recipe conversion_recipe(const RunChoices& choices, bool probe_duration);

// Where the item `id` keeps its own encoder log in `dir` (JobSettings::item_log_dir): a name of
// its own for each item of the run, after the item ("3-clip.mp4.log").
std::string item_log_path(const std::string& dir, ItemId id, const JobItem& item);

// run_engine with the conversion recipe (see engine.h for the rules of the run). A file the caller
// probed before (WorkItem::source_info) is not probed again; a stop removes every partial file and
// every download whose encode had not begun. ffmpeg's progress is followed while it runs when
// `events` listens for it. With `control`, one item can be stopped alone and the run paused: a
// pause holds the encoding ffmpeg stopped.
std::vector<ItemOutcome> run_work_list(WorkList& list, const RunChoices& choices,
                                       const JobSettings& settings, const JobEvents& events,
                                       std::stop_token stop = {}, RunControl* control = nullptr);

// run_work_list over `items`, whose ids are their indexes.
std::vector<ItemOutcome> run_items(const std::vector<JobItem>& items, const RunChoices& choices,
                                   const JobSettings& settings, const JobEvents& events,
                                   std::stop_token stop = {});

// Where `kind` writes the item's output in `output_dir` (in the item's subfolder of it) when
// nothing stands in its way: something there means the file was converted before.
std::string planned_output(const JobItem& item, const std::string& output_dir,
                           const OutputKind& kind);

}  // namespace vc
