#include "pipeline/convert/plan.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "pipeline/output_kind.h"

namespace vc {

namespace {

// What the plan did with a variable rate, for the console; "" for a constant one.
std::string timing_note(const FrameTiming& timing) {
    if (!timing.variable) {
        return {};
    }
    std::string note =
        "Variable frame rate (" + frame_rate_text(timing.average) + " fps on average";
    if (timing.far_from_standard) {
        note += ", far from every timeline rate): made constant at " +
                frame_rate_text(timing.rate) + " fps, the next timeline rate above it, " +
                "repeating frames to fill it.";
    } else if (!timing.fraction.empty()) {
        note += "): made constant at " + frame_rate_text(timing.rate) +
                " fps, the timeline rate nearest to it.";
    } else {
        note += "): made constant at " + frame_rate_text(timing.rate) + " fps.";
    }
    return note;
}

}  // namespace

// ffmpeg leaves the source's creation_time out unless the file's metadata is mapped by hand; the
// streams' tags still come along by themselves, as long as no stream's mapping is given by hand.
std::vector<std::string> recording_metadata_arguments(const SourceInfo& source) {
    std::vector<std::string> arguments = {"-map_metadata", "0"};
    // The container's date may be missing where the picture's is set; the file keeps it either way.
    if (source.recorded) {
        arguments.insert(arguments.end(),
                         {"-metadata", "creation_time=" + iso_utc_text(*source.recorded)});
    }
    return arguments;
}

std::string stream_selector(const nlohmann::json& stream, const char* type, std::size_t position) {
    const auto index = stream.find("index");
    if (index != stream.end() && index->is_number_integer()) {
        return "0:" + std::to_string(index->get<int>());
    }
    return std::string("0:") + type + ":" + std::to_string(position);
}

std::vector<std::string> encode_arguments(const ConversionPlan& plan,
                                          const std::string& video_encoder) {
    std::vector<std::string> arguments = plan.maps;
    arguments.insert(arguments.end(), plan.metadata.begin(), plan.metadata.end());
    arguments.insert(arguments.end(),
                     {"-c:v", video_encoder, "-profile:v", plan.profile, "-pix_fmt", plan.pix_fmt});
    arguments.insert(arguments.end(), plan.video_arguments.begin(), plan.video_arguments.end());
    if (!plan.timing.fraction.empty()) {
        arguments.insert(arguments.end(), {"-r", plan.timing.fraction});
    }
    const auto& codecs = plan.audio_codecs;
    if (codecs.empty()) {
        arguments.emplace_back("-an");
    } else if (std::all_of(codecs.begin(), codecs.end(),
                           [&](const auto& c) { return c == codecs[0]; })) {
        arguments.insert(arguments.end(), {"-c:a", codecs[0]});
    } else {
        for (std::size_t i = 0; i < codecs.size(); ++i) {
            arguments.insert(arguments.end(), {"-c:a:" + std::to_string(i), codecs[i]});
        }
    }
    arguments.insert(arguments.end(), plan.audio_arguments.begin(), plan.audio_arguments.end());
    arguments.insert(arguments.end(), plan.container_arguments.begin(),
                     plan.container_arguments.end());
    return arguments;
}

void add_video_filter(ConversionPlan& plan, const std::string& step) {
    auto& arguments = plan.video_arguments;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-vf") {
            arguments[i + 1] += "," + step;
            return;
        }
    }
    arguments.insert(arguments.end(), {"-vf", step});
}

std::string format_name(const ConversionPlan& plan) {
    return plan.kind->format_name(plan);
}

const nlohmann::json* video_stream_of(const SourceInfo& source) {
    if (!source.video || !source.video->is_object()) {
        return nullptr;
    }
    const auto streams = source.video->find("streams");
    if (streams == source.video->end() || !streams->is_array() || streams->empty()) {
        return nullptr;
    }
    return &(*streams)[0];
}

double source_video_duration(const SourceInfo& source) {
    if (const auto* video = video_stream_of(source)) {
        if (const auto it = video->find("duration"); it != video->end() && it->is_string()) {
            if (const auto seconds = parse_duration(it->get<std::string>());
                seconds && *seconds > 0) {
                return *seconds;
            }
        }
    }
    return source.duration.value_or(0);
}

ConversionPlan plan_conversion(const SourceInfo& source, const std::string& quality_level,
                               const std::string& audio_codec, const OutputKind& kind) {
    const nlohmann::json* found = video_stream_of(source);
    if (!found) {
        throw std::invalid_argument("The source has no video stream to plan for.");
    }
    const nlohmann::json& video = *found;
    ConversionPlan plan;
    plan.kind = &kind;
    std::tie(plan.width, plan.height) = shown_size(video);
    plan.duration = source_video_duration(source);
    plan.timing = frame_timing(video, plan.duration);
    plan.frame_rate = plan.timing.rate;
    kind.plan(plan, source, video, quality_level, audio_codec);
    if (const std::string note = timing_note(plan.timing); !note.empty()) {
        plan.notes.push_back(note);
    }
    return plan;
}

}  // namespace vc
