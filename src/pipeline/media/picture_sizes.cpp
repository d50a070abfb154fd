#include "pipeline/media/picture_sizes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace vc {
namespace {

using Size = std::pair<int, int>;

// How many pictures after a point are read for a keyframe: a seek in a transport stream lands
// anywhere between two, and cameras put them at most a second or two apart.
constexpr int PICTURES_READ_FOR_A_KEYFRAME = 60;

struct CloseInput {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct FreeCodecContext {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct CloseParser {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using InputContext = std::unique_ptr<AVFormatContext, CloseInput>;
using CodecContext = std::unique_ptr<AVCodecContext, FreeCodecContext>;
using Parser = std::unique_ptr<AVCodecParserContext, CloseParser>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;

// The libraries would write their complaints about a damaged file on the program's own standard
// error; a damaged file shows in the encode's log instead.
void quiet_libraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int stop_requested(void* stop) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// `path` opened as a file whatever its name says ("http:…", "concat:…"), its reads ended when
// `stop` is requested.
InputContext open_file(const std::string& path, const std::stop_token& stop) {
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        return {};
    }
    context->interrupt_callback = {stop_requested, const_cast<std::stop_token*>(&stop)};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + std::filesystem::absolute(path).string();
    const int opened = avformat_open_input(&context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return {};  // avformat_open_input has freed the context
    }
    return InputContext(context);
}

int first_video_stream(const AVFormatContext& input) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream& stream = *input.streams[i];
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

CodecContext context_for(const AVCodecParameters& parameters, const AVCodec* codec) {
    CodecContext context(avcodec_alloc_context3(codec));
    if (context && avcodec_parameters_to_context(context.get(), &parameters) < 0) {
        context.reset();
    }
    return context;
}

// The size the codec's parser reads from the parameter sets the keyframe uses (in it, or in the
// stream's header); nothing for a codec whose parser reads none.
std::optional<Size> parsed_size(const AVCodecParameters& parameters, const AVPacket& keyframe) {
    const Parser parser(av_parser_init(parameters.codec_id));
    const CodecContext context = context_for(parameters, nullptr);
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
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    const CodecContext context = codec != nullptr ? context_for(parameters, codec) : nullptr;
    const Frame frame(av_frame_alloc());
    if (!context || !frame) {
        return std::nullopt;
    }
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0 ||
        avcodec_send_packet(context.get(), &keyframe) < 0) {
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
    const Packet packet(av_packet_alloc());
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
    quiet_libraries();
    std::vector<Size> sizes;
    const InputContext input = open_file(file_path, stop);
    if (!input) {
        return sizes;
    }
    int index = first_video_stream(*input);
    if (index < 0 && avformat_find_stream_info(input.get(), nullptr) >= 0) {
        index = first_video_stream(*input);  // a stream a transport stream shows only when read
    }
    if (index < 0) {
        return sizes;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        input->streams[i]->discard =
            static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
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
