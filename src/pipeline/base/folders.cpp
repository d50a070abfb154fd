#include "pipeline/base/folders.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace vc {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The folder that holds `path`, as a name the kernel takes: "." for a bare name.
std::string parent_of(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

std::error_code make_folders(const std::string& dir, FileSync& sync) {
    fs::path wanted = fs::path(dir).lexically_normal();
    if (!wanted.has_filename() && wanted.has_parent_path() && wanted != wanted.root_path()) {
        wanted = wanted.parent_path();  // "out/sub/" is "out/sub"
    }
    // The missing levels, deepest first.
    std::vector<fs::path> missing;
    for (fs::path level = wanted; !level.empty() && !is_folder(level);
         level = level.parent_path()) {
        missing.push_back(level);
        if (level == level.root_path()) {
            break;
        }
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (::mkdir(level->c_str(), 0777) != 0) {
            const int error = errno;
            if (error == EEXIST && is_folder(*level)) {
                continue;  // made by someone else meanwhile, who answers for it
            }
            // A file in the way of a level above says so as the kernel would for the path.
            const bool above = level + 1 != missing.rend();
            return {error == EEXIST && above ? ENOTDIR : error, std::generic_category()};
        }
        if (const int error = sync.sync_folder(parent_of(*level)); error != 0) {
            return {error, std::generic_category()};
        }
    }
    return {};
}

fs::path temporary_folder() {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    return fs::absolute(ec ? fs::path("/tmp") : folder);
}

fs::path make_private_folder(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot make a temporary folder in '" + parent.string() + "'");
    }
    return pattern;
}

std::optional<std::uintmax_t> free_bytes(const std::string& directory) {
    struct statvfs disk {};
    if (::statvfs(directory.c_str(), &disk) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace vc
