#pragma once

#include <nlohmann/json.hpp>

#include "pipeline/base/purpose.h"
#include "pipeline/engine/conversion_recipe.h"

namespace vc::cli {

// The --json line of one item of a run for `purpose`: an object with the fields the manual lists,
// in its order.
nlohmann::ordered_json json_result(const ItemOutcome& outcome, Purpose purpose);

}  // namespace vc::cli
