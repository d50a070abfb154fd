#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/convert/converter.h"
#include "pipeline/convert/encode_steps.h"
#include "pipeline/convert/encoded_file_state.h"
#include "pipeline/convert/publish.h"

// The finish of a conversion: every output held to its check, dated, and named all or none.
namespace vc {

using namespace encode_steps;

namespace {

// Holds each finished file to its output's check, the first first; `warnings` gathers what the
// checks found worth saying. Fails, with the item's reason, at the first that does not pass.
Result<OutputSummary> check_outputs(const EncodedFile::State& state,
                                    std::vector<std::string>& warnings, std::stop_token stop) {
    Console& console = *state.console;
    const std::string& first_path = state.partials.front()->path();
    std::optional<OutputSummary> first;
    for (std::size_t i = 0; i < state.outputs.size(); ++i) {
        const Output& output = *state.outputs[i];
        auto checked = output.check(state.partials[i]->path(), first_path, warnings, stop);
        if (!checked) {
            if (stop.stop_requested()) {
                console.warning("Conversion stopped; removed the partial output '" + first_path +
                                "'.");
                return Failure{"Conversion stopped.", FailureKind::stopped};
            }
            std::string reason = output.check_failure(checked.reason());
            if (i == 0 && !state.found_in_log.nothing_decoded.empty()) {
                reason += "; " + state.found_in_log.nothing_decoded;
            } else if (i == 0 && !state.found_in_log.damage.empty()) {
                reason += "; the source is " + state.found_in_log.damage;
            }
            Failure failure = failed(console, reason);
            // A file that fails its check was made of a source that is not what it seemed, unless
            // the check could not be made at all.
            failure.kind = checked.failure().kind == FailureKind::tool_missing
                               ? FailureKind::tool_missing
                               : FailureKind::damaged;
            return failure;
        }
        if (i == 0) {
            first = std::move(checked.value());
        }
    }
    return *first;
}

}  // namespace

Result<ConvertedFile> finish_conversion(EncodedFile encoded, std::stop_token stop) {
    EncodedFile::State& state = *encoded.state_;
    Console& console = *state.console;
    std::vector<std::string> differences;
    auto checked = check_outputs(state, differences, stop);
    if (!checked) {
        return checked.failure();
    }
    // Before the rename, so that the file never shows under its name with the wrong date.
    if (state.file_time) {
        const std::timespec times[2] = {{0, UTIME_OMIT}, *state.file_time};
        for (const auto& file : state.partials) {
            if (::utimensat(AT_FDCWD, file->path().c_str(), times, 0) != 0) {
                console.warning("Warning: Could not date '" + file->path() +
                                "': " + std::strerror(errno));
            }
        }
    }
    auto published = publish(*state.partials.front(), state.beside(), state.base_path,
                             state.output_path, *state.file_sync, console);
    if (!published) {
        return published.failure();
    }
    if (!state.found_in_log.damage.empty()) {
        differences.push_back("made from a source " + state.found_in_log.damage +
                              ": pictures or sound from there on may be broken or missing");
    }
    ConvertedFile converted;
    converted.path = *published;
    converted.checked = *checked;
    converted.summary = state.outputs.front()->summary_line(*checked, converted.path);
    converted.recorded = state.recorded;
    converted.recorded_clock = state.recorded_clock;
    converted.camera = state.camera;
    converted.dropped = state.dropped;
    for (std::size_t i = 1; i < state.outputs.size(); ++i) {
        state.outputs[i]->record(converted, state.outputs[i]->path_for(converted.path));
    }
    for (const auto& difference : differences) {
        converted.warnings.push_back("'" + converted.path + "' is " + difference + ".");
        console.warning("Warning: " + converted.warnings.back());
    }
    if (state.say_summary) {
        console.info(converted.summary);
    }
    for (std::size_t i = 1; i < state.outputs.size(); ++i) {
        const Output& output = *state.outputs[i];
        console.info(output.summary_line({}, output.path_for(converted.path)));
    }
    return converted;
}

}  // namespace vc
