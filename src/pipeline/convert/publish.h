#pragma once

#include <string>

#include "pipeline/base/console.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/result.h"

// Giving a finished, checked file (and its proxy) its final name so that a power cut can never
// leave a final name on a file without its end.
namespace vc {

// The directory a path lies in, for messages and statvfs: "." for a bare name.
std::string directory_of(const std::string& path);

// The first free name for `base_path`, for an output with a proxy: one whose proxy's name is
// free too.
std::string free_output_path_with_proxy(const std::string& base_path, Console& console);

// Moves the finished file (and its proxy, when it has one, to the proxy of the same name) to
// `chosen`, or to the next free name after it when something has appeared there during the
// encode, between forcing their data and then their folders to disk. Both get their names or
// neither: when the proxy cannot take its name, the output's is taken back. Returns the final
// path.
Result<std::string> publish(PartialFile& partial, PartialFile* proxy, const std::string& base_path,
                            const std::string& chosen, FileSync& sync, Console& console);

}  // namespace vc
