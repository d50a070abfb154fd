// Whatever a file holds, the looks the program takes at it with FFmpeg's libraries (its
// description, the scan of its first pictures, its picture sizes along the file) end in an
// answer, perhaps empty, or a reason; never a crash, never a description of another shape than
// ffprobe's, and never a size that is not one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pipeline/media/file_description.h"
#include "pipeline/media/first_pictures.h"
#include "pipeline/media/picture_sizes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("media_file_fuzz-" + std::to_string(getpid())))
            .string();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto described = vc::describe_file(path, {.packets = 4, .frame_packets = 8});
    if (described) {
        const nlohmann::json& answer = *described;
        if (!answer["streams"].is_array() || !answer["format"].is_object() ||
            !answer["packets"].is_array() || !answer["frames"].is_array()) {
            std::abort();
        }
        for (const auto& stream : answer["streams"]) {
            if (!stream.is_object() || !stream["index"].is_number_integer()) {
                std::abort();
            }
        }
    } else if (described.reason().empty()) {
        std::abort();
    }
    const nlohmann::json pictures = vc::first_pictures_scan(path);
    if (!pictures.is_array() || pictures.size() > 64) {
        std::abort();
    }
    for (const auto& picture : pictures) {
        if (!picture.contains("interlaced_frame") || !picture.contains("top_field_first")) {
            std::abort();
        }
    }
    for (const auto& [width, height] : vc::sampled_picture_sizes(path, 0, 10)) {
        if (width <= 0 || height <= 0) {
            std::abort();
        }
    }
    return 0;
}
