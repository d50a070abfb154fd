/*
 * Describes a media file as JSON in the shape of ffprobe's output, using FFmpeg's libraries
 * directly. describe_file opens the input, has the libraries probe its streams, and describes the
 * streams and the container from what the probe filled in. It then hands the same context to
 * describe_start, which reads packets from it and so moves its position. The put_ helpers write
 * into an object their caller owns, and many leave a member out when its value is not known, so a
 * reader must expect missing members. A failed open or probe becomes a Failure, while a failed
 * packet read only ends the lists early.
 */
#include "pipeline/media/file_description.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/base/text.h"
#include "pipeline/media/libav_file.h"

namespace vc {
namespace {

using nlohmann::json;

// Times as ffprobe prints them: seconds with six decimals, as text; none when not known.
void put_time(json& object, const char* key, std::int64_t time, AVRational base) {
    // The marker is the lowest 64-bit integer, so without this test it would be scaled into a huge
    // negative time.
    if (time == AV_NOPTS_VALUE) {
        return;
    }
    char text[64];
    // 180000 in a base of 1/90000 gives "2.000000".
    std::snprintf(text, sizeof text, "%f", static_cast<double>(time) * av_q2d(base));
    object[key] = text;
}

// The terms are printed as they stand, neither reduced nor divided, so an unknown rate of 0/0
// gives "0/0" and not an error.
std::string ratio_text(AVRational ratio, char separator) {
    return std::to_string(ratio.num) + separator + std::to_string(ratio.den);
}

// ffprobe leaves out what is not known: an empty name, a zero count.
void put_name(json& object, const char* key, const char* name) {
    if (name != nullptr) {
        object[key] = name;
    }
}

// The number goes in as text, not as a JSON number: 25 becomes "25".
void put_positive(json& object, const char* key, std::int64_t value) {
    if (value > 0) {
        object[key] = std::to_string(value);
    }
}

// A file's tags are whatever bytes its writer chose (Latin-1, say); a JSON text is UTF-8.
json tags_of(const AVDictionary* dictionary) {
    // Made an object from the start, so that an empty or null dictionary gives {} and not null.
    json tags = json::object();
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing back the last entry
    // continues the walk after it.
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        // Two keys that are equal once their bad bytes are replaced share one member, and the
        // later value stays.
        tags[replace_invalid_utf8(entry->key)] = replace_invalid_utf8(entry->value);
    }
    return tags;
}

void put_tags(json& object, const AVDictionary* dictionary) {
    if (json tags = tags_of(dictionary); !tags.empty()) {
        object["tags"] = std::move(tags);
    }
}

void put_side_data(json& object, const AVPacketSideData* data, int count) {
    if (count <= 0) {
        return;
    }
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        json item = {{"side_data_type", av_packet_side_data_name(data[i].type)}};
        // The matrix is nine 32-bit integers, 36 bytes. A shorter block is still listed by its
        // type, but reading it as a matrix would run past its end.
        if (data[i].type == AV_PKT_DATA_DISPLAYMATRIX && data[i].size >= 9 * 4) {
            // ffprobe prints the angle as a whole number, cut towards zero; a matrix that turns
            // nothing into anything (all zeros) has none.
            const double angle =
                av_display_rotation_get(reinterpret_cast<const std::int32_t*>(data[i].data));
            // This also guards the cast below, since converting NaN to an integer is undefined.
            if (std::isfinite(angle)) {
                item["rotation"] = static_cast<long long>(angle);
            }
        }
        list.push_back(std::move(item));
    }
    object["side_data_list"] = std::move(list);
}

// Each name in the table gets a member, 1 when its flag is set and 0 when not, so a reader can
// tell "not forced" without testing for absence.
json disposition_of(int flags) {
    static const std::pair<const char*, int> names[] = {
        {"default", AV_DISPOSITION_DEFAULT},
        {"dub", AV_DISPOSITION_DUB},
        {"original", AV_DISPOSITION_ORIGINAL},
        {"comment", AV_DISPOSITION_COMMENT},
        {"lyrics", AV_DISPOSITION_LYRICS},
        {"karaoke", AV_DISPOSITION_KARAOKE},
        {"forced", AV_DISPOSITION_FORCED},
        {"hearing_impaired", AV_DISPOSITION_HEARING_IMPAIRED},
        {"visual_impaired", AV_DISPOSITION_VISUAL_IMPAIRED},
        {"clean_effects", AV_DISPOSITION_CLEAN_EFFECTS},
        {"attached_pic", AV_DISPOSITION_ATTACHED_PIC},
        {"timed_thumbnails", AV_DISPOSITION_TIMED_THUMBNAILS},
        {"captions", AV_DISPOSITION_CAPTIONS},
        {"descriptions", AV_DISPOSITION_DESCRIPTIONS},
        {"metadata", AV_DISPOSITION_METADATA},
        {"dependent", AV_DISPOSITION_DEPENDENT},
        {"still_image", AV_DISPOSITION_STILL_IMAGE},
    };
    json disposition = json::object();
    for (const auto& [name, flag] : names) {
        disposition[name] = (flags & flag) != 0 ? 1 : 0;
    }
    return disposition;
}

// Null stands for an order that is unknown or not listed here, and put_name then leaves the member
// out.
const char* field_order_name(AVFieldOrder order) {
    switch (order) {
        case AV_FIELD_PROGRESSIVE:
            return "progressive";
        case AV_FIELD_TT:
            return "tt";
        case AV_FIELD_BB:
            return "bb";
        case AV_FIELD_TB:
            return "tb";
        case AV_FIELD_BT:
            return "bt";
        default:
            return nullptr;
    }
}

// The libraries have a name even for the unspecified value. Turning it into null lets put_name
// drop the member as it does for other unknown names.
const char* unless_unspecified(const char* name, bool unspecified) {
    return unspecified ? nullptr : name;
}

// `input` and `source` are not const because av_guess_sample_aspect_ratio takes plain pointers.
void put_picture(json& stream, AVFormatContext& input, AVStream& source) {
    const AVCodecParameters& parameters = *source.codecpar;
    stream["width"] = parameters.width;
    stream["height"] = parameters.height;
    // With no frame to look at, the guess rests on the stream and its codec parameters. A
    // numerator of 0 means the shape is not known, and then neither aspect is written.
    const AVRational aspect = av_guess_sample_aspect_ratio(&input, &source, nullptr);
    if (aspect.num != 0) {
        stream["sample_aspect_ratio"] = ratio_text(aspect, ':');
        AVRational shown{};
        // The shown shape is width times num to height times den: 720x576 with pixels of 16:15 is
        // 11520:8640, reduced to 4:3. The products are widened to 64 bits first so that they
        // cannot overflow an int, and av_reduce approximates if a term would exceed the limit.
        av_reduce(&shown.num, &shown.den, std::int64_t{parameters.width} * aspect.num,
                  std::int64_t{parameters.height} * aspect.den, 1024 * 1024);
        stream["display_aspect_ratio"] = ratio_text(shown, ':');
    }
    // `format` is a plain int that holds a pixel format for video and a sample format for audio,
    // so the cast is right only under the matching codec type. An unset format has no name and is
    // left out.
    put_name(stream, "pix_fmt", av_get_pix_fmt_name(static_cast<AVPixelFormat>(parameters.format)));
    put_name(stream, "color_space",
             unless_unspecified(av_color_space_name(parameters.color_space),
                                parameters.color_space == AVCOL_SPC_UNSPECIFIED));
    put_name(stream, "color_transfer",
             unless_unspecified(av_color_transfer_name(parameters.color_trc),
                                parameters.color_trc == AVCOL_TRC_UNSPECIFIED));
    put_name(stream, "color_primaries",
             unless_unspecified(av_color_primaries_name(parameters.color_primaries),
                                parameters.color_primaries == AVCOL_PRI_UNSPECIFIED));
    put_name(stream, "field_order", field_order_name(parameters.field_order));
}

void put_sound(json& stream, const AVCodecParameters& parameters) {
    put_name(stream, "sample_fmt",
             av_get_sample_fmt_name(static_cast<AVSampleFormat>(parameters.format)));
    stream["sample_rate"] = std::to_string(parameters.sample_rate);
    stream["channels"] = parameters.ch_layout.nb_channels;
    // This is 0 for codecs without a fixed sample size, and unlike the put_positive members it is
    // written even then.
    stream["bits_per_sample"] = av_get_bits_per_sample(parameters.codec_id);
}

void put_profile(json& stream, const AVCodecParameters& parameters) {
    // Three outcomes: a profile the libraries can name gives its name, one they cannot gives its
    // number as text, and an unknown one gives no member.
    if (const char* name = avcodec_profile_name(parameters.codec_id, parameters.profile)) {
        stream["profile"] = name;
    } else if (parameters.profile != FF_PROFILE_UNKNOWN) {
        stream["profile"] = std::to_string(parameters.profile);
    }
}

void put_stream_side_data(json& stream, const AVStream& source) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 102)
    // From this libavcodec version on the side data is taken from the codec parameters, before it
    // from the stream itself. Both are arrays of the same type, so put_side_data serves either.
    put_side_data(stream, source.codecpar->coded_side_data, source.codecpar->nb_coded_side_data);
#else
    put_side_data(stream, source.side_data, source.nb_side_data);
#endif
}

json stream_description(AVFormatContext& input, AVStream& source) {
    const AVCodecParameters& parameters = *source.codecpar;
    json stream = {{"index", source.index}};
    // The descriptor comes from the codec id alone, so a codec can be named even when the build
    // has no decoder for it.
    if (const AVCodecDescriptor* codec = avcodec_descriptor_get(parameters.codec_id)) {
        stream["codec_name"] = codec->name;
    }
    put_profile(stream, parameters);
    put_name(stream, "codec_type", av_get_media_type_string(parameters.codec_type));
    char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
    // The text is written into `tag` and copied into the JSON from there. Bytes that do not print
    // appear as numbers in brackets, so a tag of 0 reads "[0][0][0][0]".
    stream["codec_tag_string"] = av_fourcc_make_string(tag, parameters.codec_tag);
    if (parameters.codec_type == AVMEDIA_TYPE_VIDEO) {
        put_picture(stream, input, source);
    } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO) {
        put_sound(stream, parameters);
    } else if (parameters.codec_type == AVMEDIA_TYPE_SUBTITLE) {
        // A picture subtitle's canvas.
        if (parameters.width > 0) {
            stream["width"] = parameters.width;
        }
        if (parameters.height > 0) {
            stream["height"] = parameters.height;
        }
    }
    stream["r_frame_rate"] = ratio_text(source.r_frame_rate, '/');
    stream["avg_frame_rate"] = ratio_text(source.avg_frame_rate, '/');
    stream["time_base"] = ratio_text(source.time_base, '/');
    put_time(stream, "start_time", source.start_time, source.time_base);
    // The same length is given twice: here as a number in time base units, below as text in
    // seconds.
    if (source.duration != AV_NOPTS_VALUE) {
        stream["duration_ts"] = source.duration;
    }
    put_time(stream, "duration", source.duration, source.time_base);
    put_positive(stream, "bit_rate", parameters.bit_rate);
    put_positive(stream, "bits_per_raw_sample", parameters.bits_per_raw_sample);
    put_positive(stream, "nb_frames", source.nb_frames);
    stream["disposition"] = disposition_of(source.disposition);
    put_tags(stream, source.metadata);
    put_stream_side_data(stream, source);
    return stream;
}

json format_description(const std::string& file_path, const AVFormatContext& input) {
    // The path may hold bytes that are not UTF-8, on which the JSON library would throw when the
    // description is written out as text.
    json format = {{"filename", replace_invalid_utf8(file_path)},
                   {"nb_streams", input.nb_streams},
                   {"nb_programs", input.nb_programs},
                   {"format_name", input.iformat->name}};
    put_name(format, "format_long_name", input.iformat->long_name);
    // AV_TIME_BASE_Q is a C compound literal.
    constexpr AVRational microseconds{1, AV_TIME_BASE};
    // The container's own times count in microseconds, not in a stream's time base: 2500000
    // becomes "2.500000".
    put_time(format, "start_time", input.start_time, microseconds);
    put_time(format, "duration", input.duration, microseconds);
    // A format that does its own reading has no byte stream here, and avio_size is negative when
    // the size cannot be told. Both leave "size" out.
    if (input.pb != nullptr) {
        if (const std::int64_t size = avio_size(input.pb); size >= 0) {
            format["size"] = std::to_string(size);
        }
    }
    put_positive(format, "bit_rate", input.bit_rate);
    put_tags(format, input.metadata);
    return format;
}

// Only numbers are copied out of each picture, because take_pictures releases the frame's buffers
// before it fetches the next.
void add_pictures(AVCodecContext& decoder, int stream_index, AVFrame& frame, json& frames) {
    libav::take_pictures(decoder, frame, [stream_index, &frames](const AVFrame& picture) {
        frames.push_back({{"media_type", "video"},
                          {"stream_index", stream_index},
                          {"interlaced_frame", picture.interlaced_frame ? 1 : 0},
                          {"top_field_first", picture.top_field_first ? 1 : 0}});
    });
}

// The first packets of `input` into "packets" and their pictures into "frames", as `parts` asks.
void describe_start(AVFormatContext& input, const DescribedParts& parts, json& answer,
                    const std::stop_token& stop) {
    // One slot for each stream, found by stream index. A slot stays empty for streams that are not
    // video, for codecs that cannot be opened, and when no frames are asked for.
    std::vector<libav::CodecContext> decoders(input.nb_streams);
    if (parts.frame_packets > 0) {
        for (unsigned i = 0; i < input.nb_streams; ++i) {
            if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                decoders[i] = libav::decoder_for(*input.streams[i]->codecpar);
            }
        }
    }
    const libav::Packet packet(av_packet_alloc());
    const libav::Frame frame(av_frame_alloc());
    if (!packet || !frame) {
        return;
    }
    json packets = json::array();
    json frames = json::array();
    // One pass serves both lists, and both limits count packets of any stream. With packets = 2
    // and frame_packets = 5, five are read, the first two are listed and all five may be decoded.
    const int wanted = std::max(parts.packets, parts.frame_packets);
    for (int read = 0; read < wanted && !stop.stop_requested(); ++read) {
        // Packets that the probe in describe_file has buffered are returned first, so the lists
        // still begin at the file's start.
        if (av_read_frame(&input, packet.get()) < 0) {
            break;
        }
        if (read < parts.packets) {
            json described = {{"stream_index", packet->stream_index}};
            put_side_data(described, packet->side_data, packet->side_data_elems);
            packets.push_back(std::move(described));
        }
        // Some formats add streams while they are read, so a packet's index can lie beyond the
        // slots made above.
        AVCodecContext* decoder =
            read < parts.frame_packets &&
                    static_cast<unsigned>(packet->stream_index) < decoders.size()
                ? decoders[packet->stream_index].get()
                : nullptr;
        if (decoder != nullptr) {
            // A damaged packet is passed over, as ffprobe does.
            avcodec_send_packet(decoder, packet.get());
            // Emptied after each packet, since a decoder whose output is full refuses further
            // input.
            add_pictures(*decoder, packet->stream_index, *frame, frames);
        }
        av_packet_unref(packet.get());
    }
    for (unsigned i = 0; i < decoders.size(); ++i) {
        if (decoders[i]) {
            // A null packet tells the decoder that its input has ended, and it then gives up the
            // pictures it held back, for reordering for instance. These follow all the others in
            // "frames", stream by stream.
            avcodec_send_packet(decoders[i].get(), nullptr);
            add_pictures(*decoders[i], static_cast<int>(i), *frame, frames);
        }
    }
    // Whether a list is present depends on what was asked, not on what was found: a file without
    // readable packets gets an empty list.
    if (parts.packets > 0) {
        answer["packets"] = std::move(packets);
    }
    if (parts.frame_packets > 0) {
        answer["frames"] = std::move(frames);
    }
}

Failure read_failure(const std::string& file_path, int error, const std::string& messages,
                     const std::stop_token& stop) {
    // Tested first, because a stop makes the libraries' calls fail with an error of their own,
    // which would otherwise be reported as an unreadable file.
    if (stop.stop_requested()) {
        return Failure{"Conversion stopped.", FailureKind::stopped};
    }
    std::string reason = messages;
    if (!reason.empty() && reason.back() != '\n') {
        reason += '\n';
    }
    return Failure{replace_invalid_utf8(reason + file_path + ": " + libav::error_text(error))};
}

}  // namespace

Result<nlohmann::json> describe_file(const std::string& file_path, const DescribedParts& parts,
                                     std::stop_token stop) {
    // Must be made before the file is opened, as it collects only what this thread's calls report
    // while it exists.
    const libav::LibraryMessages messages;
    int error = 0;
    // The context keeps the address of `stop`. As a parameter it outlives the local `input`, whose
    // closing may still use it.
    const libav::InputContext input = libav::open_file(file_path, stop, &error);
    if (!input) {
        return read_failure(file_path, error, messages.text(), stop);
    }
    error = avformat_find_stream_info(input.get(), nullptr);
    if (error < 0) {
        return read_failure(file_path, error, messages.text(), stop);
    }
    json answer = json::object();
    json streams = json::array();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        streams.push_back(stream_description(*input, *input->streams[i]));
    }
    answer["streams"] = std::move(streams);
    answer["format"] = format_description(file_path, *input);
    describe_start(*input, parts, answer, stop);
    // A stop inside describe_start merely ends its loop, so without this test a shortened
    // description would pass for a complete one.
    if (stop.stop_requested()) {
        return Failure{"Conversion stopped.", FailureKind::stopped};
    }
    return answer;
}

bool ffprobe_describes_files() {
    return config::FFPROBE_PATH.is_set();
}

}  // namespace vc
