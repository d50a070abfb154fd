#include "pipeline/media/libav_file.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <filesystem>
#include <mutex>

namespace vc::libav {
namespace {

thread_local std::string* messages_kept = nullptr;

void keep_message(void* object, int level, const char* format, va_list arguments) {
    if (messages_kept == nullptr || level > AV_LOG_ERROR) {
        return;
    }
    char line[1024];
    int print_prefix = 1;
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &print_prefix);
    messages_kept->append(line);
}

// The libraries would write their complaints about a damaged file on the program's own standard
// error; the encode's log tells of the damage instead, and a read that reports them keeps them.
void quiet_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(keep_message);
    });
}

int stop_requested(void* stop) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

int first_video_stream_found(const AVFormatContext& input) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream& stream = *input.streams[i];
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

CodecContext context_with(const AVCodecParameters& parameters, const AVCodec* codec) {
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), &parameters) < 0) {
        return {};
    }
    return context;
}

}  // namespace

LibraryMessages::LibraryMessages() : outer_(messages_kept) {
    quiet_libraries();
    messages_kept = &text_;
}

LibraryMessages::~LibraryMessages() {
    messages_kept = outer_;
}

std::string error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

InputContext open_file(const std::string& path, const std::stop_token& stop, int* error) {
    quiet_libraries();
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        if (error != nullptr) {
            *error = AVERROR(ENOMEM);
        }
        return {};
    }
    context->interrupt_callback = {stop_requested, const_cast<std::stop_token*>(&stop)};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // As ffmpeg and ffprobe read a transport stream: every programme's streams, not the first's.
    av_dict_set(&options, "scan_all_pmts", "1", 0);
    std::error_code error_code;
    const auto absolute = std::filesystem::absolute(path, error_code);
    const std::string url = "file:" + (error_code ? path : absolute.string());
    int opened = 0;
    {
        // FFmpeg's DASH reader ends its reading of a manifest with libxml2's clean-up of its
        // global state, which frees the same memory twice when two threads run it at once:
        // files are opened one at a time.
        static std::mutex opening;
        const std::lock_guard lock(opening);
        opened = avformat_open_input(&context, url.c_str(), nullptr, &options);
    }
    av_dict_free(&options);
    if (opened < 0) {
        if (error != nullptr) {
            *error = opened;
        }
        return {};  // avformat_open_input has freed the context
    }
    return InputContext(context);
}

int first_video_stream(AVFormatContext& input) {
    const int found = first_video_stream_found(input);
    if (found >= 0 || avformat_find_stream_info(&input, nullptr) < 0) {
        return found;
    }
    return first_video_stream_found(input);
}

void read_only_stream(AVFormatContext& input, int index) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        input.streams[i]->discard =
            static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

CodecContext context_for(const AVCodecParameters& parameters) {
    return context_with(parameters, nullptr);
}

CodecContext decoder_for(const AVCodecParameters& parameters, int threads) {
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    CodecContext context = codec != nullptr ? context_with(parameters, codec) : nullptr;
    if (context) {
        context->thread_count = threads;
        if (avcodec_open2(context.get(), codec, nullptr) < 0) {
            context.reset();
        }
    }
    return context;
}

}  // namespace vc::libav
