// Whatever a file holds, the two looks the program takes at a source with FFmpeg's libraries (the
// scan of its first pictures, its picture sizes along the file) end in an answer, perhaps empty;
// never a crash, and never a size that is not one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
