#include "pipeline/media/first_pictures.h"

#include "pipeline/media/libav_file.h"

namespace vc {

nlohmann::json first_pictures_scan(const std::string& file_path, std::stop_token stop) {
    nlohmann::json pictures = nlohmann::json::array();
    const libav::InputContext input = libav::open_file(file_path, stop);
    const int index = input ? libav::first_video_stream(*input) : -1;
    if (index < 0) {
        return pictures;
    }
    libav::read_only_stream(*input, index);
    // On the cores' threads: the encode waits for these pictures, and six of a camera's 4K HEVC
    // take a second on one thread, a third of it on several, for a few per cent more work.
    const libav::CodecContext decoder = libav::decoder_for(*input->streams[index]->codecpar, 0);
    const libav::Packet packet(av_packet_alloc());
    const libav::Frame frame(av_frame_alloc());
    if (!decoder || !packet || !frame) {
        return pictures;
    }
    const auto add_picture = [&pictures](const AVFrame& picture) {
        pictures.push_back({{"interlaced_frame", picture.interlaced_frame ? 1 : 0},
                            {"top_field_first", picture.top_field_first ? 1 : 0}});
    };
    for (int read = 0; read < FIRST_FRAMES_READ && !stop.stop_requested();) {
        if (av_read_frame(input.get(), packet.get()) < 0) {
            break;
        }
        if (packet->stream_index == index) {
            ++read;
            // A damaged packet is passed over, as ffprobe does.
            avcodec_send_packet(decoder.get(), packet.get());
            libav::take_pictures(*decoder, *frame, add_picture);
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    libav::take_pictures(*decoder, *frame, add_picture);
    return pictures;
}

}  // namespace vc
