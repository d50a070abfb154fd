#pragma once

#include "pipeline/output_kind.h"

// The upload copy of what Resolve exported: H.264 (H.265 Main 10 for HDR) with AAC in an .mp4
// named "…_upload.mp4" (see upload_plan.h and upload_check.h).
namespace vc {

const OutputKind& upload_kind();

}  // namespace vc
