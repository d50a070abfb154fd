#pragma once

// A file read in the program itself with FFmpeg's libraries, for the looks at a source that
// would cost more as an ffprobe run than they take: the owners of the libraries' objects, and
// the opening of a file.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <stop_token>
#include <string>

namespace vc::libav {

struct CloseInput {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct FreeCodecContext {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using InputContext = std::unique_ptr<AVFormatContext, CloseInput>;
using CodecContext = std::unique_ptr<AVCodecContext, FreeCodecContext>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;

// `path` opened as a file whatever its name says ("http:…", "concat:…", "-x"), its reads ended
// once `stop` is requested; `stop` must outlive the context. Nothing when it cannot be opened or
// its format is not known, and then the libraries' error code in `error` when one is given. The
// libraries say nothing on the program's standard error (see LibraryMessages).
InputContext open_file(const std::string& path, const std::stop_token& stop, int* error = nullptr);

// The libraries' words for an error code: "Invalid data found when processing input".
std::string error_text(int error);

// What the libraries report at error level while this object lives, in the thread that made it,
// one line each, as ffprobe would print them with "-v error": why a playlist was not opened, say.
// What they report elsewhere is dropped.
class LibraryMessages {
  public:
    LibraryMessages();
    ~LibraryMessages();
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::string* outer_;
};

// The index of the first video stream that is not a cover picture; -1 when there is none. A
// transport stream that shows its streams only once read is read for them.
int first_video_stream(AVFormatContext& input);

// Only the stream `index` of `input` is read further.
void read_only_stream(AVFormatContext& input, int index);

// A context for `parameters`, for a parser; nothing when it cannot be made.
CodecContext context_for(const AVCodecParameters& parameters);

// The decoder of `parameters`' codec, opened on `threads` threads (0: as many as the libraries
// choose for the cores); nothing when there is none or it cannot be opened.
CodecContext decoder_for(const AVCodecParameters& parameters, int threads = 1);

// Hands each picture `decoder` has ready to `take`, in `frame`, and lets go of it after.
template <typename Take>
void take_pictures(AVCodecContext& decoder, AVFrame& frame, Take&& take) {
    while (avcodec_receive_frame(&decoder, &frame) == 0) {
        take(frame);
        av_frame_unref(&frame);
    }
}

}  // namespace vc::libav
