#include "pipeline/media/stream_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <MediaInfo/MediaInfo.h>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "pipeline/base/unique_fd.h"

namespace vc {
namespace {

using MediaInfoLib::MediaInfo;

// MediaInfo's texts are wide; the fields read here are dates and names, kept as UTF-8.
std::string utf8_of(const MediaInfoLib::String& text) {
    std::string out;
    for (const wchar_t wide : text) {
        const auto c = static_cast<std::uint32_t>(wide);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string general_field(MediaInfo& info, const wchar_t* field) {
    return utf8_of(info.Get(MediaInfoLib::Stream_General, 0, field));
}

// Enough for the first pictures of a camcorder's stream, where the date and model sit, and for
// MediaInfo's quick look at a container's index; a large file is not read through.
constexpr off_t MOST_BYTES = 32 << 20;
constexpr std::size_t CHUNK = 1 << 16;
// MediaInfo_Const.h: the parse has what it wanted.
constexpr std::size_t FINISHED = 0x08;

// Feeds `fd` to `info` from the start, following the places MediaInfo asks for. The file is read
// here rather than by name so that any file name works and a stop is seen between chunks.
bool feed(MediaInfo& info, int fd, off_t size, const std::stop_token& stop) {
    std::vector<unsigned char> buffer(CHUNK);
    off_t read_so_far = 0;
    info.Open_Buffer_Init(static_cast<ZenLib::int64u>(size), 0);
    while (read_so_far < MOST_BYTES) {
        if (stop.stop_requested()) {
            return false;
        }
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        read_so_far += count;
        if (info.Open_Buffer_Continue(buffer.data(), static_cast<std::size_t>(count)) & FINISHED) {
            break;
        }
        const ZenLib::int64u wanted = info.Open_Buffer_Continue_GoTo_Get();
        if (wanted != static_cast<ZenLib::int64u>(-1)) {
            if (::lseek(fd, static_cast<off_t>(wanted), SEEK_SET) < 0) {
                break;
            }
            info.Open_Buffer_Init(static_cast<ZenLib::int64u>(size), wanted);
        }
    }
    info.Open_Buffer_Finalize();
    return true;
}

}  // namespace

std::optional<StreamMetadata> read_stream_metadata(const std::string& path, std::stop_token stop) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    MediaInfo info;
    info.Option(L"ParseSpeed", L"0");
    // Left to itself MediaInfo looks for the neighbours of a numbered file name.
    info.Option(L"File_TestContinuousFileNames", L"0");
    if (!feed(info, fd.get(), status.st_size, stop)) {
        return std::nullopt;
    }
    StreamMetadata found;
    found.recorded = general_field(info, L"Recorded_Date");
    // A camera names itself as the application that wrote the stream; only a name with a maker
    // is taken for a camera's, not a program's ("Lavf59.27.100").
    found.make = general_field(info, L"Encoded_Application_CompanyName");
    found.model = general_field(info, L"Encoded_Application_Name");
    if (found.make.empty() || found.model.empty()) {
        found.make = general_field(info, L"Encoded_Hardware_CompanyName");
        found.model = general_field(info, L"Encoded_Hardware_Name");
    }
    if (found.make.empty() || found.model.empty()) {
        found.make.clear();
        found.model.clear();
    }
    return found;
}

}  // namespace vc
