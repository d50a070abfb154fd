/*
 * Writes a run as JSON and reads it back. save_run fills a temporary file beside the target,
 * flushes it to disk and renames it over the target; load_run rebuilds the SavedRun from it, so
 * the member names used there and in to_json must match. A failed save comes back as text, a
 * failed load as a console warning and no run.
 */
#include "pipeline/engine/saved_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "pipeline/base/text.h"
#include "pipeline/tools/unique_fd.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

constexpr int FORMAT_VERSION = 1;

// run.kind is dereferenced here, so it must not be null.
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

// write may take only part of the text: if 60 of 100 bytes went out, the next call starts at byte
// 60 with 40 left. A call interrupted by a signal is repeated; any other error leaves errno for
// the caller's message.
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
    // A relative XDG_DATA_HOME is passed over; when HOME is unset or empty as well, the working
    // directory is the last resort.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return data;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home) + "/.local/share";
    }
    return ".";
}

}  // namespace

std::string saved_run_path() {
    return data_home() + "/video-converter/interrupted-run.json";
}

std::string save_run(const SavedRun& run, const std::string& path) {
    const fs::path target(path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return "Cannot create '" + target.parent_path().string() + "': " + ec.message();
    }
    // Kept in the target's own directory so that the rename stays within one file system, where it
    // replaces the old file in one step.
    const std::string temporary = path + ".tmp";
    {
        // O_TRUNC clears what an interrupted save left under this name, O_NOFOLLOW refuses a
        // symbolic link there, and 0600 keeps a newly created file to its owner.
        const UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            return "Cannot write '" + temporary + "': " + std::strerror(errno);
        }
        // fsync before the rename: after a power cut the name must not point at an empty file.
        if (!write_all(fd.get(), to_json(run).dump(2) + "\n") || ::fsync(fd.get()) != 0) {
            // Built before the unlink, which may change errno.
            const std::string reason = "Cannot write '" + temporary + "': " + std::strerror(errno);
            ::unlink(temporary.c_str());
            return reason;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = "Cannot write '" + path + "': " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return reason;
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
        // at() throws for a missing member, so a file without output_dir, quality or items is
        // rejected as a whole; value() puts a default in place of an absent one.
        run.output_dir = json.at("output_dir").get<std::string>();
        run.quality = json.at("quality").get<std::string>();
        run.cookies = json.value("cookies", std::string("none"));
        if (const OutputKind* kind = kind_named(json.value("purpose", kind_word(default_kind())))) {
            run.kind = kind;
        }
        for (const auto& item : json.at("items")) {
            // The values are positional, so their order must follow JobItem's fields.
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
}

}  // namespace vc
