#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vc {

// Who an item is, for the whole life of a run: the caller chooses it, and every report of the
// engine names it, and a row of the window is named by its item's id.
using ItemId = std::size_t;

// One thing to convert: a local file, or the video behind a web address.
struct JobItem {
    std::string source;
    bool is_address = false;
    // The folder under the output directory that the output goes into ("DCIM/100CANON"): a clip
    // read from a subfolder of a chosen folder keeps its place in the tree. "" for the output
    // directory itself.
    std::string output_subdir = {};
    // The files of a recording the camera split, in order, `source` first: converted as one clip.
    // Empty (or one file) for a file by itself.
    std::vector<std::string> parts = {};

    bool operator==(const JobItem&) const = default;
};

}  // namespace vc
