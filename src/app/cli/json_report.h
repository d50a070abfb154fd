#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/output_kind.h"

namespace vc::cli {

// The --json line of one item of a run that makes `kind`'s output: an object with the fields the
// manual lists, in its order.
// A path that is not valid UTF-8 has its text field with U+FFFD in place of the stray bytes, and
// beside it a "…_bytes" field (input_bytes, parts_bytes, output_bytes, proxy_bytes) with its
// exact bytes in base64; for valid names that field is absent.
nlohmann::ordered_json json_result(const ItemOutcome& outcome, const OutputKind& kind);

// Writes json_result's line to standard output in one write, so that the lines of copies that
// share it stay whole. False when it cannot (errno says why).
bool write_json_line(const ItemOutcome& outcome, const OutputKind& kind);

// `bytes` in base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);

}  // namespace vc::cli
