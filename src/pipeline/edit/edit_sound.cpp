/*
 * Turns a source with sound but no picture into a WAV plan, then reads the finished file back.
 * plan_edit_sound picks one track and fills the plan's maps, codec, sound size and container
 * options; edit_sound_arguments joins these into ffmpeg's output options, so it has to run after
 * it. When ffmpeg is done, check_edit_sound probes the file and compares it with the promise, and
 * edit_sound_summary_line words what was read. Codec, rate and channel mismatches are failures,
 * while a short length is just a warning.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "pipeline/base/config.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/convert/plan.h"
#include "pipeline/edit/edit_kind.h"
#include "pipeline/tools/progress.h"

// The editing copy of a sound-only source: its first sound track as PCM in a .wav, which the
// editor reads on every system.
namespace vc {
namespace {

// By how much the decoded sound's length may differ from what the source's container says: an
// encoder's delay and padding (two MP3 frames of 1152 samples, an AAC frame of 1024) count in one
// and not in the other.
constexpr double LENGTH_TOLERANCE = 0.1;

// WAV keeps its sizes in 32 bits: beyond 4 GB (about six hours of 24-bit stereo at 48 kHz) the
// muxer writes RF64, which Resolve reads too.
const std::vector<std::string> WAV_CONTAINER_ARGUMENTS = {"-f", "wav", "-rf64", "auto"};

// Six channels read "6 ch": a count alone does not tell the speaker layout, so none is named.
std::string channel_count_text(int channels) {
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " ch";
}

// Shared by the plan's format name and the check's summary line, so that both word the format
// alike.
std::string bits_text(int bits) {
    return "PCM " + std::to_string(bits) + "-bit WAV";
}

}  // namespace

// Needs source.audio to be set and to hold a "streams" array: unlike plan_edit, it does not test
// for them. If no track qualifies, audio_codecs, sound and maps get nothing, and the size estimate
// is left out.
void plan_edit_sound(ConversionPlan& plan, const SourceInfo& source,
                     const std::string& audio_codec) {
    const auto& tracks = (*source.audio)["streams"];
    // Counts from one, for the dropped list, and goes up before the skips below, so that a skipped
    // track still holds its number.
    std::size_t position = 0;
    for (const auto& track : tracks) {
        ++position;
        const bool usable = number_in(track, "sample_rate") > 0 && number_in(track, "channels") > 0;
        // A planned codec marks the file's one place as taken. Testing this first puts every later
        // track in the dropped list for the same reason, whether or not it could be decoded.
        if (!plan.audio_codecs.empty()) {
            plan.dropped.push_back({"sound", static_cast<int>(position), track_codec_name(track),
                                    "a WAV file holds one sound track"});
            continue;
        }
        // A track without a rate or channels has no sound to give: it is passed over without a
        // dropped entry, and the next one gets its chance.
        if (!usable) {
            continue;
        }
        if (!is_decodable(track)) {
            plan.dropped.push_back({"sound", static_cast<int>(position), track_codec_name(track),
                                    "no decoder reads it"});
            continue;
        }
        // The same rule as an editing copy's tracks: a deep source keeps its depth.
        const bool deep =
            audio_source_bits(track) > 16 && audio_codec == config::DEFAULT_AUDIO_CODEC;
        // The selector counts from zero among the sound tracks: if the first two are skipped, the
        // third has position 3 and is mapped as 2.
        plan.maps = {"-map", stream_selector(track, "a", position - 1)};
        plan.audio_codecs.push_back(deep ? config::DEEP_AUDIO_CODEC : audio_codec);
        plan.sound.push_back(
            {number_in(track, "sample_rate"), number_in(track, "channels"), deep ? 24 : 16});
    }
    plan.profile = "pcm";
    plan.metadata = {"-map_metadata", "0"};
    plan.container_arguments = WAV_CONTAINER_ARGUMENTS;
    if (plan.duration > 0 && !plan.sound.empty()) {
        const SoundTrackSize& sound = plan.sound.front();
        // Seconds × samples × channels × bytes per sample, without the header: 192 s of 48 kHz
        // stereo at 16 bits is 192 × 48000 × 2 × 2 = 36,864,000 bytes. Duration is floating point,
        // so the product does not overflow an int on long recordings.
        plan.estimated_bytes = static_cast<std::uintmax_t>(
            std::ceil(plan.duration * sound.sample_rate * sound.channels * (sound.bits / 8.0)));
    }
}

// Falls back to 16 bits for a plan without a sound track, where front() would be undefined.
std::string edit_sound_format_name(const ConversionPlan& plan) {
    return bits_text(plan.sound.empty() ? 16 : plan.sound.front().bits);
}

// The plan must hold a codec, as front() on an empty list is undefined. plan_edit_sound leaves the
// list empty when no track can be used, so that case has to be ruled out before this call.
std::vector<std::string> edit_sound_arguments(const ConversionPlan& plan) {
    std::vector<std::string> arguments = plan.maps;
    arguments.insert(arguments.end(), plan.metadata.begin(), plan.metadata.end());
    arguments.insert(arguments.end(), {"-vn", "-sn", "-dn", "-c:a", plan.audio_codecs.front()});
    arguments.insert(arguments.end(), plan.container_arguments.begin(),
                     plan.container_arguments.end());
    return arguments;
}

// Stops at the first mismatch, going from the container inwards: format, streams, codec, rate,
// channels. expected.audio_codecs must not be empty.
Result<OutputSummary> check_edit_sound(const std::string& path, const ExpectedOutput& expected,
                                       std::vector<std::string>& warnings, std::stop_token stop) {
    const Result<nlohmann::json> described = describe_output(
        path,
        {"-show_entries",
         "stream=codec_type,codec_name,sample_rate,channels,bits_per_sample,duration:format="
         "format_name,duration,size"},
        stop);
    if (!described) {
        return Failure{described.reason()};
    }
    const nlohmann::json& answer = *described;
    const auto format = answer.value("format", nlohmann::json::object());
    if (!format.is_object() || format.value("format_name", "") != "wav") {
        return Failure{"it is not a WAV file"};
    }
    const auto streams = answer.value("streams", nlohmann::json::array());
    // The size test counts streams of every type, so a second stream fails the file even if it is
    // not sound. The is_object test must come before value(), which throws on anything but an
    // object.
    if (!streams.is_array() || streams.size() != 1 || !streams[0].is_object() ||
        streams[0].value("codec_type", "") != "audio") {
        return Failure{"it does not hold exactly one sound track"};
    }
    const nlohmann::json& track = streams[0];
    const std::string codec = track.value("codec_name", "");
    if (codec != expected.audio_codecs.front()) {
        return Failure{"its sound is " + codec + ", not " + expected.audio_codecs.front()};
    }
    OutputSummary summary;
    summary.kind = &edit_kind();
    summary.sound_only = true;
    summary.audio_tracks = 1;
    // Kept for the summary line and not compared: the PCM codec's name, checked above, already
    // fixes the depth.
    summary.audio_bits = number_in(track, "bits_per_sample");
    summary.audio_sample_rate = number_in(track, "sample_rate");
    summary.audio_channels = number_in(track, "channels");
    if (summary.audio_sample_rate != expected.audio_sample_rate) {
        return Failure{"its sound is at " + sample_rate_text(summary.audio_sample_rate) + ", not " +
                       sample_rate_text(expected.audio_sample_rate)};
    }
    if (summary.audio_channels != expected.audio_channels) {
        return Failure{"its sound is " + channel_count_text(summary.audio_channels) + ", not " +
                       channel_count_text(expected.audio_channels)};
    }
    // A missing or unreadable length becomes 0, which leads to a warning below rather than a
    // failure if the source's length is known.
    summary.duration = parse_duration(format.value("duration", "")).value_or(0);
    std::error_code ec;
    summary.size_bytes = std::filesystem::file_size(path, ec);
    if (ec) {
        summary.size_bytes = static_cast<std::uintmax_t>(number_in(format, "size"));
    }
    // An unknown source length (0) skips the comparison, and a longer output passes. Against a 60
    // s source, 59.95 s is within the tolerance, while 57.7 s warns "2.3 s shorter than its
    // source".
    if (expected.source_duration > 0 &&
        summary.duration + LENGTH_TOLERANCE < expected.source_duration) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", expected.source_duration - summary.duration);
        warnings.push_back(std::string(text) + " s shorter than its source");
    }
    return summary;
}

std::string edit_sound_summary_line(const OutputSummary& s) {
    return "Checked: " + bits_text(s.audio_bits) + ", " + sample_rate_text(s.audio_sample_rate) +
           " " + channel_count_text(s.audio_channels) + ", " + format_clock(s.duration) + ", " +
           human_size(s.size_bytes) + ".";
}

}  // namespace vc
