#include "pipeline/engine/jobs.h"

#include <utility>

namespace vc {

std::vector<ItemOutcome> run_work_list(WorkList& list, const JobSettings& settings,
                                       const JobEvents& events, std::stop_token stop) {
    // A duration is probed only for whom it is of use: the progress of the encode.
    const bool probe_duration = events.on_encode_start || events.on_encode_progress;
    return run_engine(conversion_recipe(probe_duration), list, settings, events, std::move(stop));
}

std::vector<ItemOutcome> run_items(const std::vector<JobItem>& items, const JobSettings& settings,
                                   const JobEvents& events, std::stop_token stop) {
    WorkList list(items);
    return run_work_list(list, settings, events, std::move(stop));
}

}  // namespace vc
