#pragma once

#include <string>
#include <vector>

#include "pipeline/jobs/saved_run.h"

// The sources of the run saved at `path` for after a crash, in order; none when there is no such
// file or it cannot be read.
inline std::vector<std::string> saved_sources(const std::string& path) {
    std::vector<std::string> sources;
    if (const auto run = vc::load_run(path)) {
        for (const vc::JobItem& item : run->items) {
            sources.push_back(item.source);
        }
    }
    return sources;
}
