#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/base/console.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/encode_steps.h"
#include "pipeline/convert/publish.h"
#include "pipeline/media/probe.h"
#include "pipeline/output.h"

// What an encode hands on to its finish: the insides of EncodedFile, which the encode
// (converter.cpp) fills and the finish (finish_conversion.cpp) checks and names.
namespace vc {

struct EncodedFile::State {
    // What the source becomes, the item's output first (see OutputKind::outputs), and the hidden
    // file each was written to, in the same order.
    std::vector<std::unique_ptr<Output>> outputs;
    std::vector<std::unique_ptr<PartialFile>> partials;
    std::string base_path;
    std::string output_path;
    // What the finished files are dated: when the recording began, else when the source was last
    // changed. Nothing when neither is known.
    std::optional<std::timespec> file_time;
    std::optional<std::chrono::sys_seconds> recorded;
    RecordedClock recorded_clock;
    std::string camera;
    // The sentences that said which of the source's tracks were left out.
    std::vector<std::string> dropped;
    // What ffmpeg's log said of the source: where it is damaged, whether no picture decoded.
    encode_steps::LogFindings found_in_log;
    Console* console = nullptr;
    bool say_summary = true;
    FileSync* file_sync = nullptr;

    // The outputs beside the first with their hidden files, for the naming.
    std::vector<FinishedBeside> beside() const {
        std::vector<FinishedBeside> files;
        for (std::size_t i = 1; i < partials.size(); ++i) {
            files.push_back({partials[i].get(), outputs[i].get()});
        }
        return files;
    }

    void remove_partials() {
        for (auto& partial : partials) {
            partial->remove();
        }
    }
};

}  // namespace vc
