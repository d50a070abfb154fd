#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/result.h"

// One file that the conversion of a source writes. A kind of output (output_kind.h) says which
// files a source becomes; the conversion writes them all from one decode, with one ffmpeg run that
// has an output for each, holds each to its own check, and gives them their names together or not
// at all. The first is the item's output; the others go beside it (a proxy in its folder).
namespace vc {

struct ConvertedFile;
struct OutputSummary;

class Output {
  public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    virtual ~Output() = default;

    // How the run's lines name an output beside the first: "proxy".
    virtual std::string noun() const = 0;

    // ffmpeg's options for this output: everything between the inputs (or the file of the output
    // before it) and its own file.
    virtual std::vector<std::string> ffmpeg_arguments() const = 0;

    // Where it goes when the first output of its source is named `first_path`: `first_path` itself
    // for the first.
    virtual std::string path_for(const std::string& first_path) const = 0;

    // About how many bytes it takes; nothing when too little is known to tell.
    virtual std::optional<std::uintmax_t> estimated_bytes() const = 0;

    // The row's words for it beside the first output's plan: "+ proxy 960×540 · about 120 MB"; ""
    // for the first.
    virtual std::string plan_text() const { return {}; }

    // The line said as the encode begins, with its hidden file's final place ("Writing its proxy
    // to '…'"); "" for none.
    virtual std::string start_line(const std::string&) const { return {}; }

    // Reads the finished file at `path` back, once the outputs before it have passed theirs;
    // `first_path` holds the first output. What is worth saying but does not make the file wrong
    // goes to `warnings`. The reason of a failure says what is wrong.
    virtual Result<OutputSummary> check(const std::string& path, const std::string& first_path,
                                        std::vector<std::string>& warnings,
                                        std::stop_token stop) const = 0;

    // The sentence of the item's failure when the check found `reason`.
    virtual std::string check_failure(const std::string& reason) const = 0;

    // Its line once it has its name `final_path`: "Checked: DNxHR SQ …", "Proxy: '…'".
    virtual std::string summary_line(const OutputSummary& summary,
                                     const std::string& final_path) const = 0;

    // Notes in `converted` where an output beside the first went.
    virtual void record(ConvertedFile&, const std::string&) const {}
};

}  // namespace vc
