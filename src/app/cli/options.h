#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/kind_choices.h"
#include "pipeline/kinds.h"

namespace vc::cli {

inline constexpr const char* PROGRAM = "video-converter-cli";

// One option as --help and the manual page tell of it.
struct OptionText {
    std::string short_name;  // "-o"; "" for none
    std::string long_name;   // "--output-dir"
    std::string argument;    // "DIR"; "" for a flag
    // The help's words, on one line: --help breaks them between words.
    std::string help;
    // Its paragraph in the manual page's OPTIONS section, in troff.
    std::string manual;
};

// Every option, in the order --help and the manual page give them.
const std::vector<OptionText>& option_texts();

// What --help prints; its options are option_texts().
const std::string& usage();

// The manual page's OPTIONS section made of option_texts(), after its heading: assets/
// video-converter-cli.1 holds it as it is.
std::string manual_options();

// Thrown for a wrong command line; the message goes out before the usage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string output_dir;
    std::string quality = config::DEFAULT_QUALITY_LEVEL;
    // What --for chose.
    const OutputKind* kind = &default_kind();
    // What --proxy chose: a proxy beside each editing copy.
    ProxySize proxy = ProxySize::none;
    std::string cookies = "none";
    bool json = false;
    bool recursive = false;
    // --no-join: each file by itself, even the parts of one recording.
    bool no_join = false;
    // --watch: the inputs are folders to watch until a signal ends the run.
    bool watch = false;
    // How long a file must stand still before a watch takes it.
    std::chrono::milliseconds settle{5000};
    bool settle_given = false;
    // Read watched folders again every settle time instead of listening for changes.
    bool poll = false;
    // --jobs: how many files encode at once; 0 for "auto" (one per about four cores).
    int jobs = 1;
    bool help = false;
    bool version = false;
    std::vector<std::string> inputs;
};

// The options of the command line's arguments (without the program's name). Throws UsageError.
Options parse_arguments(const std::vector<std::string>& args);

// Throws UsageError when `options` cannot start a run: no input, or an output directory that is
// not one. Help and version need neither.
void check_runnable(const Options& options);

}  // namespace vc::cli
