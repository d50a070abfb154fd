#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/result.h"
#include "pipeline/kind_choices.h"
#include "pipeline/output.h"

// A kind of output the program makes of a source (a copy to edit, an upload copy): everything
// that differs between them, so that the conversion itself, the engine, the window and the command
// line go through this and never ask which kind they hold. Each kind lives in a folder of its own
// (pipeline/edit/, pipeline/upload/); pipeline/kinds.h lists them.
namespace vc {

struct ConversionPlan;
struct ConvertOptions;
struct ExpectedOutput;
struct OutputSummary;
struct SourceInfo;

class OutputKind {
  public:
    OutputKind() = default;
    OutputKind(const OutputKind&) = delete;
    OutputKind& operator=(const OutputKind&) = delete;
    virtual ~OutputKind() = default;

    // What `source` becomes: fills `plan`, whose picture size, frame rate and duration are
    // already set; `video` is the source's video stream. For a sound-only source (only where
    // converts_sound_only) `plan.sound_only` is set, and `video` is an empty object. `audio_codec`
    // is the caller's choice for the sound where the kind leaves it open. Throws
    // std::invalid_argument for an unknown quality level.
    virtual void plan(ConversionPlan& plan, const SourceInfo& source, const nlohmann::json& video,
                      const std::string& quality_level, const std::string& audio_codec) const = 0;

    // The picture format the plan encodes, for people: "DNxHR SQ", "H.264 High".
    virtual std::string format_name(const ConversionPlan& plan) const = 0;

    // The sound of the plan in a row's "→ …" text: "PCM 16-bit ×2", "AAC 320 kb/s", "no sound".
    virtual std::string planned_sound_text(const ConversionPlan& plan) const = 0;

    // ffmpeg's output options for the plan: everything between the input and the output file.
    virtual std::vector<std::string> ffmpeg_output_arguments(
        const ConversionPlan& plan, const ConvertOptions& options) const = 0;

    // The output's path before a free name is looked for (see generate_output_path).
    virtual std::string output_path(const std::string& input_file_path,
                                    const std::string& output_dir,
                                    const ConvertOptions& options) const = 0;

    // The same for the output of `plan`, whose container may depend on what the source holds.
    virtual std::string planned_output_path(const ConversionPlan&,
                                            const std::string& input_file_path,
                                            const std::string& output_dir,
                                            const ConvertOptions& options) const {
        return output_path(input_file_path, output_dir, options);
    }

    // Adds to `expected` (whose profile, pixel format, sound codecs, duration, scan and date are
    // set from the plan) what only this kind's check holds the file to.
    virtual void add_expectations(ExpectedOutput& expected, const ConversionPlan& plan) const = 0;

    // Reads the finished file at `path` back and holds it to `expected` (see check_output).
    virtual Result<OutputSummary> check(const std::string& path, const ExpectedOutput& expected,
                                        std::vector<std::string>& warnings,
                                        std::stop_token stop) const = 0;

    // The check in one line: "Checked: DNxHR SQ 1920×1080, …".
    virtual std::string summary_line(const OutputSummary& summary) const = 0;

    // Whether `name` is named as this kind names its outputs, with or without a counter.
    virtual bool is_output_name(const std::string& name) const = 0;

    // Whether ffprobe's answer about a file (asked for stream=codec_type,codec_name and
    // format=format_name) shows what this kind writes: then a file with one of its names is an
    // earlier output, not a source.
    virtual bool holds_its_output(const nlohmann::json& answer) const = 0;

    // What a run may choose for it: its qualities, its proxies, its words in --help.
    virtual const KindChoices& choices() const = 0;

    // The files `source` becomes under `plan`, as `options` ask: the first is the planned output
    // itself (planned_output in convert/planned_output.h), which is all a kind makes unless it
    // says otherwise; a kind may add outputs beside it, written from the same decode.
    virtual std::vector<std::unique_ptr<Output>> outputs(const ConversionPlan& plan,
                                                         const SourceInfo& source,
                                                         const ConvertOptions& options) const;

    // Whether a run may make a proxy beside each output: for a kind whose choices offer some.
    bool takes_proxies() const { return !choices().proxies.empty(); }

    // Whether a source with sound and no picture (see is_sound_only in convert/plan.h) becomes an
    // output of this kind; otherwise it is refused (sound_only_refusal).
    virtual bool converts_sound_only() const { return false; }

    // Whether the files a camera split one recording into are joined into one output. An
    // editor's export is never split so.
    virtual bool joins_recordings() const { return true; }
};

}  // namespace vc
