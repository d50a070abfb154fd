#pragma once

#include <string>

namespace vc {

// One thing to convert: a local file, or the video behind a web address.
struct JobItem {
    std::string source;
    bool is_address = false;
    // The folder under the output directory that the output goes into ("DCIM/100CANON"): a clip
    // read from a subfolder of a chosen folder keeps its place in the tree. "" for the output
    // directory itself.
    std::string output_subdir = {};

    bool operator==(const JobItem&) const = default;
};

}  // namespace vc
