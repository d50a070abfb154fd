#include "pipeline/jobs/saved_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "pipeline/base/folders.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/result.h"
#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

constexpr int FORMAT_VERSION = 1;

nlohmann::json to_json(const SavedRun& run) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : run.items) {
        nlohmann::json saved = {{"source", item.source}, {"address", item.is_address}};
        // Left out when empty: the file of a run without subfolders has no such member at all.
        if (item.parts.size() > 1) {
            saved["parts"] = item.parts;
        }
        if (!item.output_subdir.empty()) {
            saved["output_subdir"] = item.output_subdir;
        }
        items.push_back(std::move(saved));
    }
    return {{"version", FORMAT_VERSION},       {"output_dir", run.output_dir},
            {"quality", run.quality},          {"cookies", run.cookies},
            {"purpose", kind_word(*run.kind)}, {"items", items}};
}

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Where a user's programs keep their data.
std::string data_home() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return data;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home) + "/.local/share";
    }
    return ".";
}

std::string folder_of(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path().string() : std::string(".");
}

// A temporary of the file at `target`: ".<name>.XXXXXX" beside it, six letters or digits.
bool is_temporary_of(const fs::path& target, const std::string& name) {
    const std::string prefix = "." + target.filename().string() + ".";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The temporaries that a writer killed between making and renaming one left beside `target`:
// those whose lock nobody holds. The single "<name>.tmp" of earlier versions goes too.
void remove_stale_temporaries(const fs::path& target) {
    const std::unique_ptr<DIR, DirCloser> stream(::opendir(folder_of(target).c_str()));
    if (!stream) {
        return;
    }
    const std::string earlier = target.filename().string() + ".tmp";
    while (const dirent* entry = ::readdir(stream.get())) {
        if (is_temporary_of(target, entry->d_name) || entry->d_name == earlier) {
            remove_if_unlocked(::dirfd(stream.get()), entry->d_name);
        }
    }
}

struct Temporary {
    std::string path;
    UniqueFd fd;
};

// A new file of our own beside `target`, locked for as long as it is open, so that another
// writer's clean-up tells it from a killed writer's.
Result<Temporary> open_temporary(const fs::path& target) {
    const std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = pattern;
        UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) {
            return Failure{"Cannot write '" + pattern + "': " + std::strerror(errno)};
        }
        // Someone's clean-up may have found it before the lock; then it is theirs, and gone.
        const bool lost = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat made {};
        if (!lost && ::fstat(fd.get(), &made) == 0 && made.st_nlink > 0) {
            return Temporary{std::move(name), std::move(fd)};
        }
    }
    return Failure{"Cannot write '" + pattern + "': " + std::strerror(EAGAIN)};
}

}  // namespace

std::string saved_run_path() {
    return data_home() + "/video-converter/interrupted-run.json";
}

std::string save_run(const SavedRun& run, const std::string& path) {
    return save_run(run, path, system_file_sync());
}

std::string save_run(const SavedRun& run, const std::string& path, FileSync& sync) {
    const fs::path target(path);
    const std::string dir = folder_of(target);
    if (const std::error_code ec = make_folders(dir, sync); ec) {
        return "Cannot create '" + dir + "': " + ec.message();
    }
    remove_stale_temporaries(target);
    auto temporary = open_temporary(target);
    if (!temporary) {
        return temporary.reason();
    }
    const std::string& written = temporary->path;
    // Its data on the disk before the rename: after a power cut the name must not point at an
    // empty file.
    int error = write_all(temporary->fd.get(), to_json(run).dump(2) + "\n") ? 0 : errno;
    if (error == 0) {
        error = sync.sync_data(temporary->fd.get(), written);
    }
    if (error != 0) {
        ::unlink(written.c_str());
        return "Cannot write '" + written + "': " + std::strerror(error);
    }
    if (::rename(written.c_str(), path.c_str()) != 0) {
        const std::string reason = "Cannot write '" + path + "': " + std::strerror(errno);
        ::unlink(written.c_str());
        return reason;
    }
    // And the new name on the disk, or a power cut could bring the old file back.
    if (const int folder_error = sync.sync_folder(dir); folder_error != 0) {
        return "Cannot write the folder '" + dir + "' to the disk: " + std::strerror(folder_error);
    }
    return {};
}

std::optional<SavedRun> load_run(const std::string& path, Console& console) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    try {
        const auto json = nlohmann::json::parse(read_text_file(path));
        SavedRun run;
        run.output_dir = json.at("output_dir").get<std::string>();
        run.quality = json.at("quality").get<std::string>();
        run.cookies = json.value("cookies", std::string("none"));
        if (const OutputKind* kind = kind_named(json.value("purpose", kind_word(default_kind())))) {
            run.kind = kind;
        }
        for (const auto& item : json.at("items")) {
            run.items.push_back({item.at("source").get<std::string>(), item.value("address", false),
                                 item.value("output_subdir", std::string()),
                                 item.value("parts", std::vector<std::string>())});
        }
        return run;
    } catch (const std::exception& e) {
        console.warning("Warning: Could not read the interrupted run in '" + path +
                        "': " + e.what());
        return std::nullopt;
    }
}

void forget_run(const std::string& path) {
    ::unlink(path.c_str());
    remove_stale_temporaries(path);
}

}  // namespace vc
