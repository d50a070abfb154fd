#include "pipeline/media/picture_sizes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "pipeline/media/libav_file.h"

namespace vc {
namespace {

using Size = std::pair<int, int>;

// How many pictures after a point are read for a keyframe: a seek in a transport stream lands
// anywhere between two, and cameras put them at most a second or two apart.
constexpr int PICTURES_READ_FOR_A_KEYFRAME = 60;

struct CloseParser {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
using Parser = std::unique_ptr<AVCodecParserContext, CloseParser>;

// The size the codec's parser reads from the parameter sets the keyframe uses (in it, or in the
// stream's header); nothing for a codec whose parser reads none.
std::optional<Size> parsed_size(const AVCodecParameters& parameters, const AVPacket& keyframe) {
    const Parser parser(av_parser_init(parameters.codec_id));
    const libav::CodecContext context = libav::context_for(parameters);
    if (!parser || !context) {
        return std::nullopt;
    }
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    std::uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser.get(), context.get(), &out, &out_size, keyframe.data, keyframe.size,
                     keyframe.pts, keyframe.dts, keyframe.pos);
    if (parser->width <= 0 || parser->height <= 0) {
        return std::nullopt;
    }
    return Size{parser->width, parser->height};
}

std::optional<Size> decoded_size(const AVCodecParameters& parameters, const AVPacket& keyframe) {
    const libav::CodecContext context = libav::decoder_for(parameters);
    const libav::Frame frame(av_frame_alloc());
    if (!context || !frame || avcodec_send_packet(context.get(), &keyframe) < 0) {
        return std::nullopt;
    }
    avcodec_send_packet(context.get(), nullptr);
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
        if (frame->width > 0 && frame->height > 0) {
            return Size{frame->width, frame->height};
        }
    }
    return std::nullopt;
}

// The size of the first keyframe of stream `index` from where `input` is, within
// PICTURES_READ_FOR_A_KEYFRAME of its packets.
std::optional<Size> next_keyframe_size(AVFormatContext& input, int index,
                                       const std::stop_token& stop) {
    const libav::Packet packet(av_packet_alloc());
    if (!packet) {
        return std::nullopt;
    }
    for (int read = 0; read < PICTURES_READ_FOR_A_KEYFRAME && !stop.stop_requested();) {
        if (av_read_frame(&input, packet.get()) < 0) {
            return std::nullopt;
        }
        std::optional<Size> size;
        const bool ours = packet->stream_index == index;
        const bool keyframe = ours && (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (keyframe) {
            const AVCodecParameters& parameters = *input.streams[index]->codecpar;
            size = parsed_size(parameters, *packet);
            if (!size) {
                size = decoded_size(parameters, *packet);
            }
        }
        av_packet_unref(packet.get());
        if (keyframe) {
            return size;
        }
        read += ours ? 1 : 0;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<int, int>> sampled_picture_sizes(const std::string& file_path,
                                                       double start_time, double duration,
                                                       std::stop_token stop) {
    std::vector<Size> sizes;
    const libav::InputContext input = libav::open_file(file_path, stop);
    const int index = input ? libav::first_video_stream(*input) : -1;
    if (index < 0) {
        return sizes;
    }
    libav::read_only_stream(*input, index);
    if (const auto first = next_keyframe_size(*input, index, stop)) {
        sizes.push_back(*first);
    }
    // Seven points between, and one near the end.
    for (const double at : {0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 0.97}) {
        const auto target = static_cast<std::int64_t>(
            std::llround((start_time + at * duration) * static_cast<double>(AV_TIME_BASE)));
        if (stop.stop_requested() ||
            avformat_seek_file(input.get(), -1, -INT64_MAX, target, INT64_MAX, 0) < 0) {
            break;
        }
        if (const auto size = next_keyframe_size(*input, index, stop)) {
            sizes.push_back(*size);
        }
    }
    return sizes;
}

}  // namespace vc
