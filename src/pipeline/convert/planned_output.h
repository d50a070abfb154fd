#pragma once

#include <memory>

#include "pipeline/convert/output_check.h"
#include "pipeline/convert/plan.h"
#include "pipeline/output.h"

// The first output of every conversion: the file `plan` describes, written by its kind's ffmpeg
// options and held to its kind's check.
namespace vc {

struct ConvertOptions;

// What the file of `plan`, made of `source` as `options` say, must hold when it is read back.
ExpectedOutput expected_output(const ConversionPlan& plan, const SourceInfo& source,
                               const ConvertOptions& options);

std::unique_ptr<Output> planned_output(const ConversionPlan& plan, const SourceInfo& source,
                                       const ConvertOptions& options);

}  // namespace vc
