#pragma once

#include <string>

#include "pipeline/engine/engine.h"

// The DNxHR conversion as the engine's recipe: an address is downloaded and a file probed in the
// prepare stage, ffmpeg encodes into a hidden partial file, and the finish stage checks the file
// and gives it its name.
namespace vc {

// The failure_text of an item whose conversion failed, or whose source could not be read.
inline const std::string CONVERSION_FAILED_TEXT = "Conversion failed. Check logs for details.";

// The failure_text of an address whose download failed.
inline const std::string DOWNLOAD_FAILED_TEXT = "Download failed.";

// `probe_duration` also has a source's duration probed, for the progress of its encode (see
// ConvertOptions). The encode stage follows ffmpeg's progress file while ffmpeg runs, when the
// engine has a listener for it.
Recipe conversion_recipe(bool probe_duration);

}  // namespace vc
