#include "pipeline/media/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"

namespace vc {
namespace {

constexpr std::size_t NAMES_SHOWN = 3;

// What a file that is not a regular one is, for people; "" for a regular file or a folder.
std::string special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return {};
}

}  // namespace

std::optional<UnreadableFile> unreadable_source(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    const std::string quoted = "'" + path + "'";
    if (std::string kind = special_kind(status.st_mode); !kind.empty()) {
        return UnreadableFile{path, kind,
                              quoted + " is " + kind + ", not a file: cannot be converted."};
    }
    // Regular files only are opened, and without waiting: a lease or a mandatory lock must not
    // hold the reader up either.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const std::string error = std::strerror(errno);
        return UnreadableFile{path, error, "Cannot read " + quoted + ": " + error + "."};
    }
    if (status.st_size == 0) {
        return UnreadableFile{path, "empty", quoted + " is empty: cannot be converted."};
    }
    return std::nullopt;
}

std::vector<std::string> unreadable_summary(const std::vector<UnreadableFile>& files) {
    namespace fs = std::filesystem;
    // The folders in the order their first file came, each with its files.
    std::vector<std::pair<std::string, std::vector<const UnreadableFile*>>> folders;
    std::map<std::string, std::size_t> index_of;
    for (const auto& file : files) {
        const std::string folder = fs::path(file.path).parent_path().string();
        const auto [at, added] = index_of.try_emplace(folder, folders.size());
        if (added) {
            folders.push_back({folder, {}});
        }
        folders[at->second].second.push_back(&file);
    }
    std::vector<std::string> lines;
    for (const auto& [folder, in_folder] : folders) {
        const std::size_t count = in_folder.size();
        std::string line = "Passed over " + std::to_string(count) +
                           (count == 1 ? " file" : " files") + " in '" + folder +
                           "' that cannot be converted: ";
        for (std::size_t i = 0; i < count && i < NAMES_SHOWN; ++i) {
            line += i == 0 ? "" : ", ";
            line +=
                fs::path(in_folder[i]->path).filename().string() + " (" + in_folder[i]->what + ")";
        }
        if (count > NAMES_SHOWN) {
            line += " and " + std::to_string(count - NAMES_SHOWN) + " more";
        }
        lines.push_back(line + ".");
    }
    return lines;
}

bool is_transport_stream(const std::string& path) {
    const std::string extension = uppercase(std::filesystem::path(path).extension().string());
    return extension == ".MTS" || extension == ".M2TS" || extension == ".TS";
}

}  // namespace vc
