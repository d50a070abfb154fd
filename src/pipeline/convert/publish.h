#pragma once

#include <string>
#include <vector>

#include "pipeline/base/console.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/result.h"
#include "pipeline/output.h"

// Giving a finished, checked file (and the outputs beside it) its final name so that a power cut
// can never leave a final name on a file without its end.
namespace vc {

// The directory a path lies in, for messages and statvfs: "." for a bare name.
std::string directory_of(const std::string& path);

// An output beside the first, finished under its hidden name.
struct FinishedBeside {
    PartialFile* partial = nullptr;
    const Output* output = nullptr;
};

// The first free name for `base_path`, for an output with `beside` next to it: one whose outputs'
// names are free too.
std::string free_output_path_beside(const std::string& base_path,
                                    const std::vector<FinishedBeside>& beside, Console& console);

// Moves the finished file (and each output beside it, to its path for that name) to `chosen`, or
// to the next free name after it when something has appeared there during the encode, between
// forcing their data and then their folders to disk. All get their names or none: when an output
// beside cannot take its name, the names taken already are taken back. Returns the final path.
Result<std::string> publish(PartialFile& partial, const std::vector<FinishedBeside>& beside,
                            const std::string& base_path, const std::string& chosen, FileSync& sync,
                            Console& console);

}  // namespace vc
