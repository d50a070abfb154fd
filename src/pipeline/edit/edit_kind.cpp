/*
 * Defines how editing copies are planned, named, encoded and checked: DNxHR or DNxHD video with
 * PCM sound, or a WAV of PCM sound when the source has no picture. A sound_only flag picks between
 * the two forms, and each stage reads it from what it is handed: first the plan, then the
 * expectations, then the summary. The kind object has no fields, so whatever passes between stages
 * travels in those arguments, and one shared instance serves every caller. The convert_video
 * overloads at the end pack their arguments into ConvertOptions pointing at that instance and pass
 * them on.
 */
#include "pipeline/edit/edit_kind.h"

#include <algorithm>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/convert/plan.h"
#include "pipeline/convert/planned_output.h"
#include "pipeline/edit/proxy.h"

namespace vc {
namespace {

// "16-bit" from "pcm_s16le".
std::string pcm_depth(const std::string& codec) {
    // In "pcm_s16le" the first digit is at index 5 and the next non-digit at 7, which gives "16".
    // A name without digits, such as "pcm_alaw", comes back whole.
    const auto digits = codec.find_first_of("0123456789");
    if (digits == std::string::npos) {
        return codec;
    }
    // When the digits end the name, as in "pcm_s8", this is npos; the length is then far too large
    // and substr cuts it to what is left, giving "8-bit".
    const auto end = codec.find_first_not_of("0123456789", digits);
    return codec.substr(digits, end - digits) + "-bit";
}

// What holds the sound of a source without a picture.
const std::string SOUND_CONTAINER = ".wav";

// Whether ffprobe's answer shows a WAV file of PCM sound tracks and nothing else.
bool holds_pcm_wav(const nlohmann::json& answer) {
    // The defaults stand in only for absent keys. A key holding another type is returned as it is,
    // so the types are tested below before use.
    const auto format = answer.value("format", nlohmann::json::object());
    const auto streams = answer.value("streams", nlohmann::json::array());
    // The empty case has to be refused here, because all_of is true for an empty range.
    if (!format.is_object() || format.value("format_name", "") != "wav" || !streams.is_array() ||
        streams.empty()) {
        return false;
    }
    return std::all_of(streams.begin(), streams.end(), [](const nlohmann::json& stream) {
        // The is_object test comes first because value() throws on anything else. One stream that
        // is not PCM audio makes the whole answer false.
        return stream.is_object() && stream.value("codec_type", "") == "audio" &&
               stream.value("codec_name", "").starts_with("pcm_");
    });
}

class EditKind final : public OutputKind {
  public:
    void plan(ConversionPlan& plan, const SourceInfo& source, const nlohmann::json& video,
              const std::string& quality_level, const std::string& audio_codec) const override {
        // The flag is read here, not set, so the caller must have decided it already. The sound
        // branch uses neither the video stream nor the quality level.
        if (plan.sound_only) {
            plan_edit_sound(plan, source, audio_codec);
            return;
        }
        plan_edit(plan, source, video, quality_level, audio_codec);
    }

    std::string format_name(const ConversionPlan& plan) const override {
        return plan.sound_only ? edit_sound_format_name(plan) : edit_format_name(plan);
    }

    // Texts are built by appending: GCC 12 at -O3 takes `" " + std::string(…)` for an overlapping
    // copy and -Werror=restrict stops a Release build.
    std::string planned_sound_text(const ConversionPlan& plan) const override {
        const auto& codecs = plan.audio_codecs;
        // The format's name says it all: "PCM 16-bit WAV".
        if (plan.sound_only) {
            return {};
        }
        // Past this point there is at least one codec, which codecs[0] below relies on.
        if (codecs.empty()) {
            return "no sound";
        }
        std::string text = "PCM";
        // Equal codecs are named once with a count: one "pcm_s16le" track reads "PCM 16-bit", two
        // read "PCM 16-bit ×2".
        if (std::all_of(codecs.begin(), codecs.end(),
                        [&](const std::string& c) { return c == codecs[0]; })) {
            text += ' ';
            text += pcm_depth(codecs[0]);
            if (codecs.size() > 1) {
                text += " ×" + std::to_string(codecs.size());
            }
            return text;
        }
        // Mixed codecs are listed in track order: "pcm_s16le" and "pcm_s24le" read "PCM
        // 16-bit/24-bit". Names are compared rather than depths, so two different 16-bit codecs
        // read "PCM 16-bit/16-bit".
        for (std::size_t i = 0; i < codecs.size(); ++i) {
            text += i == 0 ? ' ' : '/';
            text += pcm_depth(codecs[i]);
        }
        return text;
    }

    std::vector<std::string> ffmpeg_output_arguments(const ConversionPlan& plan,
                                                     const ConvertOptions& options) const override {
        return plan.sound_only ? edit_sound_arguments(plan)
                               : encode_arguments(plan, options.video_codec);
    }

    std::string output_path(const std::string& input_file_path, const std::string& output_dir,
                            const ConvertOptions& options) const override {
        return generate_output_path(input_file_path, output_dir, options.output_suffix,
                                    options.output_prefix, options.output_ext);
    }

    // With a plan at hand the extension can follow it: a sound-only plan gets ".wav" whatever
    // output_ext says, while the prefix and suffix still apply.
    std::string planned_output_path(const ConversionPlan& plan, const std::string& input_file_path,
                                    const std::string& output_dir,
                                    const ConvertOptions& options) const override {
        return generate_output_path(input_file_path, output_dir, options.output_suffix,
                                    options.output_prefix,
                                    plan.sound_only ? SOUND_CONTAINER : options.output_ext);
    }

    void add_expectations(ExpectedOutput& expected, const ConversionPlan& plan) const override {
        // The empty test guards front(), which is undefined on an empty vector. Only the first
        // track's rate and channels become expectations; otherwise both fields stay untouched.
        if (plan.sound_only && !plan.sound.empty()) {
            expected.audio_sample_rate = plan.sound.front().sample_rate;
            expected.audio_channels = plan.sound.front().channels;
        }
    }

    Result<OutputSummary> check(const std::string& path, const ExpectedOutput& expected,
                                std::vector<std::string>& warnings,
                                std::stop_token stop) const override {
        // Only one branch of the conditional runs, so the token is moved from just once.
        return expected.sound_only ? check_edit_sound(path, expected, warnings, std::move(stop))
                                   : check_edit_output(path, expected, warnings, std::move(stop));
    }

    std::string summary_line(const OutputSummary& summary) const override {
        return summary.sound_only ? edit_sound_summary_line(summary) : edit_summary_line(summary);
    }

    bool is_output_name(const std::string& name) const override {
        // Only a name is given here, so it is matched against the configured defaults, not the
        // suffix or extension of a particular run. Both containers are tried because this kind
        // writes either.
        return is_named_as_output(name, config::OUTPUT_SUFFIX, config::DEFAULT_CONTAINER) ||
               is_named_as_output(name, config::OUTPUT_SUFFIX, SOUND_CONTAINER);
    }

    // DNxHR or DNxHD video and PCM sound; the sound may be missing. Or a WAV file of PCM sound.
    bool holds_its_output(const nlohmann::json& answer) const override {
        // The video codec must match exactly, while sound is matched by prefix so that every PCM
        // depth counts.
        return holds_pcm_wav(answer) ||
               has_streams_of(
                   answer,
                   [](const std::string& codec) { return codec == config::DEFAULT_VIDEO_CODEC; },
                   [](const std::string& codec) { return codec.starts_with("pcm_"); });
    }

    const KindChoices& choices() const override {
        // Built once, on the first call, so the returned reference stays valid afterwards.
        // Designated initializers must follow the order in which KindChoices declares its fields.
        static const KindChoices declared = {
            .word = "edit",
            .qualities = config::QUALITY_LEVELS,
            .default_quality = config::DEFAULT_QUALITY_LEVEL,
            .proxies = {{ProxySize::none, "No proxies"},
                        {ProxySize::half, "Half size"},
                        {ProxySize::quarter, "Quarter size"}},
            .help = "DNxHR/PCM .mov files to edit in Resolve",
            .proxy_help =
                "with each editing copy, a DNxHR LB proxy of that size in a \"Proxy\" "
                "folder beside it, under the same name, which Resolve links by itself; "
                "written by the same ffmpeg run (none by default)",
            .output_name = "the editing copy",
        };
        return declared;
    }

    // The editing copy, and its proxy when one is asked for and the source has a picture.
    std::vector<std::unique_ptr<Output>> outputs(const ConversionPlan& plan,
                                                 const SourceInfo& source,
                                                 const ConvertOptions& options) const override {
        // The editing copy always comes first; a proxy follows only when a size was chosen and the
        // plan can take one. The caller owns the returned outputs.
        std::vector<std::unique_ptr<Output>> list;
        list.push_back(planned_output(plan, source, options));
        if (options.proxy != ProxySize::none && plan_takes_proxy(plan)) {
            list.push_back(proxy_output(plan, source, options.proxy));
        }
        return list;
    }

    bool converts_sound_only() const override { return true; }
};

}  // namespace

const OutputKind& edit_kind() {
    // A local static keeps one address until the program ends, so options and summaries can hold a
    // plain pointer to it.
    static const EditKind kind;
    return kind;
}

Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const std::string& quality_level,
                                    const std::string& video_codec, const std::string& audio_codec,
                                    const std::string& output_suffix,
                                    const std::string& output_prefix, const std::string& output_ext,
                                    std::stop_token stop) {
    ConvertOptions options;
    options.kind = &edit_kind();
    options.quality_level = quality_level;
    options.video_codec = video_codec;
    options.audio_codec = audio_codec;
    options.output_suffix = output_suffix;
    options.output_prefix = output_prefix;
    options.output_ext = output_ext;
    options.stop = std::move(stop);
    // Three arguments ending in ConvertOptions select another overload, so this does not call
    // itself.
    return convert_video(input_file_path, output_dir, options);
}

Result<ConvertedFile> convert_video(const std::string& input_file_path,
                                    const std::string& output_dir, const std::string& quality_level,
                                    std::stop_token stop) {
    // Fields not set here, such as the codecs, suffix and proxy size, keep the defaults of
    // ConvertOptions.
    ConvertOptions options;
    options.kind = &edit_kind();
    options.quality_level = quality_level;
    options.stop = std::move(stop);
    return convert_video(input_file_path, output_dir, options);
}

}  // namespace vc
