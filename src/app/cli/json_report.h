#pragma once

#include <nlohmann/json.hpp>

#include "pipeline/jobs.h"

namespace vc::cli {

// The --json line of one item: an object with the fields the manual lists, in its order.
nlohmann::ordered_json json_result(const ItemOutcome& outcome);

}  // namespace vc::cli
