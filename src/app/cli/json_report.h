#pragma once

#include <nlohmann/json.hpp>

#include "pipeline/engine/conversion_recipe.h"
#include "pipeline/output_kind.h"

namespace vc::cli {

// The --json line of one item of a run that makes `kind`'s output: an object with the fields the
// manual lists, in its order.
nlohmann::ordered_json json_result(const ItemOutcome& outcome, const OutputKind& kind);

}  // namespace vc::cli
