/*
 * Puts the upload copy behind the OutputKind interface, with each override passing its call to the
 * planning, naming or checking code that does the work. The plan comes first: format name, sound
 * text, encoder arguments and expected frame rate are all read from the ConversionPlan it filled.
 * The class holds no data of its own, and upload_kind hands out one shared const instance.
 */
#include "pipeline/upload/upload_kind.h"

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/convert/plan.h"
#include "pipeline/upload/upload_check.h"
#include "pipeline/upload/upload_plan.h"

namespace vc {
namespace {

class UploadKind final : public OutputKind {
  public:
    // Size, frame rate and duration must already be in the plan, since the bit rate ceiling and
    // size estimate are computed from them. An unknown quality level throws std::invalid_argument.
    // The last string is ignored.
    void plan(ConversionPlan& plan, const SourceInfo& source, const nlohmann::json& video,
              const std::string& quality_level, const std::string&) const override {
        plan_upload(plan, source, video, quality_level);
    }

    std::string format_name(const ConversionPlan& plan) const override {
        // Any profile but "main10" reads as H.264 High, even an unset one, so an HDR copy is named
        // correctly only after planning.
        return upload_format_name(plan.profile);
    }

    std::string planned_sound_text(const ConversionPlan& plan) const override {
        // No codec means planning found no usable track; otherwise 320000 / 1000 gives "AAC 320
        // kb/s".
        return plan.audio_codecs.empty()
                   ? "no sound"
                   : "AAC " + std::to_string(UPLOAD_AUDIO_BIT_RATE / 1000) + " kb/s";
    }

    std::vector<std::string> ffmpeg_output_arguments(const ConversionPlan& plan,
                                                     const ConvertOptions&) const override {
        return encode_arguments(plan, plan.video_codec);
    }

    std::string output_path(const std::string& input_file_path, const std::string& output_dir,
                            const ConvertOptions& options) const override {
        // Suffix and container must stay the pair is_output_name tests, or finished copies would
        // no longer be recognised by name.
        return generate_output_path(input_file_path, output_dir, config::UPLOAD_SUFFIX,
                                    options.output_prefix, config::UPLOAD_CONTAINER);
    }

    void add_expectations(ExpectedOutput& expected, const ConversionPlan& plan) const override {
        expected.frame_rate = plan.frame_rate;
        // The same constants planning turns into -ar, -ac and -b:a. They are set for a silent plan
        // too.
        expected.audio_sample_rate = UPLOAD_AUDIO_SAMPLE_RATE;
        expected.audio_channels = UPLOAD_AUDIO_CHANNELS;
        expected.audio_bit_rate = UPLOAD_AUDIO_BIT_RATE;
    }

    Result<OutputSummary> check(const std::string& path, const ExpectedOutput& expected,
                                std::vector<std::string>&, std::stop_token stop) const override {
        return check_upload_output(path, expected, std::move(stop));
    }

    std::string summary_line(const OutputSummary& summary) const override {
        return upload_summary_line(summary);
    }

    bool is_output_name(const std::string& name) const override {
        return is_named_as_output(name, config::UPLOAD_SUFFIX, config::UPLOAD_CONTAINER);
    }

    // H.264 or HEVC video and AAC sound in an MP4; the sound may be missing. ffprobe names MP4 and
    // QuickTime files alike; a Matroska or transport stream under the name is someone else's.
    bool holds_its_output(const nlohmann::json& answer) const override {
        const auto format = answer.value("format", nlohmann::json::object());
        // value() throws on a JSON value that is not an object, so a null or text "format" becomes
        // an empty name, which matches nothing.
        const std::string format_name =
            format.is_object() ? format.value("format_name", "") : std::string();
        return format_name.find("mp4") != std::string::npos &&
               has_streams_of(
                   answer,
                   [](const std::string& codec) { return codec == "h264" || codec == "hevc"; },
                   [](const std::string& codec) { return codec == "aac"; });
    }

    bool joins_recordings() const override { return false; }

    const KindChoices& choices() const override {
        // Static because a reference is returned, which must outlive the call.
        static const KindChoices declared = {
            .word = "upload",
            .qualities = config::QUALITY_LEVELS,
            .default_quality = config::DEFAULT_QUALITY_LEVEL,
            .proxies = {},
            .help =
                "H.264/AAC .mp4 copies (\"_upload.mp4\") of what Resolve exported, for video "
                "sites, phones and browsers (H.265 Main 10 for HDR sources)",
            .proxy_help = {},
            .output_name = "the upload copy",
        };
        return declared;
    }
};

}  // namespace

const OutputKind& upload_kind() {
    static const UploadKind kind;
    return kind;
}

}  // namespace vc
