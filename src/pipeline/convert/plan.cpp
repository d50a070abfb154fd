#include "pipeline/convert/plan.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>

#include "pipeline/output_kind.h"

namespace vc {

namespace {

// The codecs of data tracks that the QuickTime muxer can write: GoPro's GPMF telemetry.
const std::vector<std::string> QUICKTIME_DATA_CODECS = {"bin_data"};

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
    // A camera that names itself only inside the stream is named in the file's tags, in the form
    // its other tags take.
    if (source.camera_in_stream) {
        const std::string prefix = source.quicktime_keys ? "com.apple.quicktime." : "";
        arguments.insert(arguments.end(), {"-metadata", prefix + "make=" + source.camera_make,
                                           "-metadata", prefix + "model=" + source.camera_model});
    }
    return arguments;
}

// `position` counts from zero among streams of the same type, unlike the probe's index, which
// counts across the whole file. It is used when the index is missing or not an integer.
std::string stream_selector(const nlohmann::json& stream, const char* type, std::size_t position) {
    const auto index = stream.find("index");
    if (index != stream.end() && index->is_number_integer()) {
        return "0:" + std::to_string(index->get<int>());
    }
    return std::string("0:") + type + ":" + std::to_string(position);
}

std::string dropped_track_text(const DroppedTrack& track) {
    return "Left out " + track.kind + " track " + std::to_string(track.number) + " (" + track.name +
           "): " + track.why + ".";
}

bool is_decodable(const nlohmann::json& track) {
    // ffprobe leaves out the name of a codec it does not know, and always gives the four letters
    // it was asked for: an answer without either says nothing either way.
    if (!track.contains("codec_name")) {
        return !track.contains("codec_tag_string");
    }
    const std::string codec = track.value("codec_name", "");
    return !codec.empty() && codec != "none" && codec != "unknown";
}

std::string track_codec_name(const nlohmann::json& track) {
    const std::string tag = track.value("codec_tag_string", "");
    const bool letters = tag.size() == 4 && std::all_of(tag.begin(), tag.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) != 0;
                         });
    if (letters) {
        return tag;
    }
    const std::string codec = track.value("codec_name", "");
    return codec.empty() ? "unknown" : codec;
}

void plan_data_tracks(ConversionPlan& plan, const SourceInfo& source) {
    if (!source.data || !source.data->is_object() || !source.data->contains("streams") ||
        !(*source.data)["streams"].is_array()) {
        return;
    }
    int number = 0;
    for (const auto& track : (*source.data)["streams"]) {
        ++number;
        const std::string codec = track.value("codec_name", "");
        if (track.value("codec_tag_string", "") == "tmcd" || codec == "timecode") {
            continue;
        }
        // The QuickTime muxer writes a data track whose codec it knows a sample entry for; any
        // other it writes without one, which no reader can use.
        if (std::find(QUICKTIME_DATA_CODECS.begin(), QUICKTIME_DATA_CODECS.end(), codec) !=
            QUICKTIME_DATA_CODECS.end()) {
            plan.maps.insert(
                plan.maps.end(),
                {"-map", stream_selector(track, "d", static_cast<std::size_t>(number - 1))});
            plan.data_codecs.push_back(codec);
        } else {
            plan.dropped.push_back(
                {"data", number, track_codec_name(track), "the QuickTime format cannot carry it"});
        }
    }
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
    if (!plan.data_codecs.empty()) {
        arguments.insert(arguments.end(), {"-c:d", "copy"});
    }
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

// The result points into `source.video`, so it is valid as long as that JSON is neither changed
// nor destroyed. When there are several streams, the first is taken.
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
        // Only a duration given as a string that parses to more than zero is used; otherwise the
        // container's duration stands in.
        if (const auto it = video->find("duration"); it != video->end() && it->is_string()) {
            if (const auto seconds = parse_duration(it->get<std::string>());
                seconds && *seconds > 0) {
                return *seconds;
            }
        }
    }
    return source.duration.value_or(0);
}

bool is_sound_only(const SourceInfo& source) {
    if (video_stream_of(source) || !source.audio || !source.audio->is_object()) {
        return false;
    }
    const auto streams = source.audio->find("streams");
    if (streams == source.audio->end() || !streams->is_array()) {
        return false;
    }
    return std::any_of(streams->begin(), streams->end(), [](const nlohmann::json& track) {
        return track.is_object() && number_in(track, "sample_rate") > 0 &&
               number_in(track, "channels") > 0 && is_decodable(track);
    });
}

std::string sound_only_refusal(const OutputKind& kind) {
    return "holds sound only, and the " + kind.choices().word + " purpose needs a picture";
}

ConversionPlan plan_conversion(const SourceInfo& source, const std::string& quality_level,
                               const std::string& audio_codec, const OutputKind& kind) {
    if (is_sound_only(source)) {
        if (!kind.converts_sound_only()) {
            throw std::invalid_argument("The source " + sound_only_refusal(kind) + ".");
        }
        ConversionPlan plan;
        plan.kind = &kind;
        plan.sound_only = true;
        plan.duration = source.duration.value_or(0);
        kind.plan(plan, source, nlohmann::json::object(), quality_level, audio_codec);
        return plan;
    }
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
    if (source.later_picture_size) {
        // ffmpeg opens the encoder with the first decoded picture's size, which need not be the
        // stream's, and would pass later sizes on as they come: the last step holds them to one.
        add_video_filter(plan, "scale=" + std::to_string(plan.width) + ":" +
                                   std::to_string(plan.height) +
                                   (plan.scan != Scan::progressive ? ":interl=1" : ""));
    }
    if (const std::string note = timing_note(plan.timing); !note.empty()) {
        plan.notes.push_back(note);
    }
    return plan;
}

}  // namespace vc
