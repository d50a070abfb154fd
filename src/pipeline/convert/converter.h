#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/base/console.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/result.h"
#include "pipeline/convert/converted_file.h"
#include "pipeline/convert/ffmpeg_log.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/kind_choices.h"
#include "pipeline/media/probe.h"
#include "pipeline/output_kind.h"
#include "pipeline/tools/pause_gate.h"
#include "pipeline/tools/progress.h"

namespace vc {

// Everything convert_video can be told besides its input and output directory.
struct ConvertOptions {
    // The kind of output to make, which the caller names (pipeline/kinds.h lists them and says
    // which is the default); the conversion throws std::invalid_argument without one. The fields
    // below that set the codecs, the name and the container are the editing copy's; another kind
    // takes its own from its plan.
    const OutputKind* kind = nullptr;
    std::string quality_level = config::DEFAULT_QUALITY_LEVEL;
    // A proxy beside the output, written by the same ffmpeg run, for a kind that takes_proxies;
    // the output and its proxy get their names together or not at all.
    ProxySize proxy = ProxySize::none;
    std::string video_codec = config::DEFAULT_VIDEO_CODEC;
    std::string audio_codec = config::DEFAULT_AUDIO_CODEC;
    std::string output_suffix = config::OUTPUT_SUFFIX;
    std::string output_prefix = config::OUTPUT_PREFIX;
    std::string output_ext = config::DEFAULT_CONTAINER;
    // Where ffmpeg's output and its progress reports go. The window keeps the fixed names in the
    // working directory that its users know; a caller that may run beside another copy of itself
    // gives each run files of its own.
    std::string log_path = config::FFMPEG_LOG_FILE_PATH;
    std::string progress_path = PROGRESS_FILE_PATH;
    // Ends ffmpeg (and the probes) and removes the partial output.
    std::stop_token stop;
    // The threads ffmpeg's decoder, filters and encoder each get; 0 leaves ffmpeg's default (about
    // one per core), which several encodes at once would crowd each other with.
    int encoder_threads = 0;
    // Holds the encoding ffmpeg stopped while paused; none, no pause.
    const PauseGate* pause = nullptr;
    // Also probe the source's duration, at the same time as its streams, for on_encode_start.
    bool probe_duration = false;
    // What an earlier probe_source of the input learnt (the window probes a file when it is
    // added); when set, the input is not probed again.
    std::optional<SourceInfo> source_info;
    // The files of one recording a camera split, in order, when there are two or more: the input
    // is the first, and ffmpeg reads them all as one (see joined_input.h). Its probe is the first
    // part's with the whole length (probe_recording).
    std::vector<std::string> parts;
    // Called just before ffmpeg starts, with the source's duration when it was probed and known:
    // the moment to start following the progress file.
    std::function<void(std::optional<double> duration)> on_encode_start;
    // Where the lines for people go; never null.
    Console* console = &standard_console();
    // Also say the check's summary line ("Checked: …") there; a caller that reports it with the
    // item's last line leaves it out.
    bool say_summary = true;
    // Forces the finished file and its folder to disk around its rename; never null.
    FileSync* file_sync = &system_file_sync();
};

// Converts one local video into the output of `options.kind` in `output_dir`, named by
// generate_output_path with a free-name counter. Returns the output, or the reason it failed after
// the error lines on the console; throws on what it does not expect (unreadable probe answers, an
// unknown quality level). A stop request ends ffmpeg and fails.
Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const ConvertOptions& options);

// convert_video in its three parts, so that the engine can run the parts of neighbouring items
// at the same time: one after the other with the same options, they do what convert_video does.

// The first part: prints "Analyzing input file: …" and probes the input, unless
// `options.source_info` holds an earlier probe. Throws when ffprobe cannot be run at all or its
// answer is not JSON.
SourceInfo analyze_source(const std::string& input_file_path, const ConvertOptions& options);

// A finished encode whose file still has its hidden partial name: the check and the move to its
// final name are left. The file is removed when the object goes, unless finish_conversion has
// given it its name, so whoever holds it owns it.
class EncodedFile {
  public:
    struct State;
    explicit EncodedFile(std::unique_ptr<State> state);
    EncodedFile(EncodedFile&&) noexcept;
    EncodedFile& operator=(EncodedFile&&) noexcept;
    ~EncodedFile();

    // The hidden name ffmpeg wrote.
    const std::string& partial_path() const;

  private:
    friend Result<ConvertedFile> finish_conversion(EncodedFile encoded, std::stop_token stop);
    std::unique_ptr<State> state_;
};

// The second part: the plan, the space check and ffmpeg into a hidden partial file in
// `output_dir`. Fails (after its console lines) as convert_video does; throws for an unknown
// quality level or an unreadable probe answer.
Result<EncodedFile> encode_source(const std::string& input_file_path, const std::string& output_dir,
                                  const SourceInfo& source, const ConvertOptions& options);

// The third part: reads the file back with ffprobe and, when it holds what the plan promised,
// forces its data to disk, moves it to its free final name and forces its folder to disk, so that
// a power cut can never leave a final name on a file without its end. A stop ends the check and
// removes the file.
Result<ConvertedFile> finish_conversion(EncodedFile encoded, std::stop_token stop = {});

// The first free name for `base_path`: itself, else base_1, base_2, … (a warning line for each
// taken one).
std::string free_output_path(const std::string& base_path, Console& console = standard_console());

}  // namespace vc
