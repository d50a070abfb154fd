#pragma once

#include <stop_token>
#include <vector>

#include "pipeline/engine/conversion_recipe.h"
#include "pipeline/engine/engine.h"
#include "pipeline/engine/work_list.h"

// The item loop that the window's queue and the command line share: the engine running the DNxHR
// conversion. Items go one after the other, each downloaded (for an address) and converted, a
// failure not stopping the rest. One ffmpeg runs at a time; around it, the next item is downloaded
// or probed and the previous one checked and given its name, so that the encoder never waits for
// either.
namespace vc {

// run_engine with the conversion recipe (see engine.h for the rules of the run). A file the caller
// probed before (WorkItem::source_info) is not probed again; a stop removes every partial file and
// every download whose encode had not begun. ffmpeg's progress is followed while it runs when
// `events` listens for it.
std::vector<ItemOutcome> run_work_list(WorkList& list, const JobSettings& settings,
                                       const JobEvents& events, std::stop_token stop = {});

// run_work_list over `items`, whose ids are their indexes.
std::vector<ItemOutcome> run_items(const std::vector<JobItem>& items, const JobSettings& settings,
                                   const JobEvents& events, std::stop_token stop = {});

}  // namespace vc
