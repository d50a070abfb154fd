#include "pipeline/base/naming.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"

namespace vc {
namespace {

// The absolute form of a directory, made against the working directory without resolving links:
// ".", ".." and repeated or trailing separators folded away.
std::string absolute_directory(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::path path = dir.empty() ? fs::current_path() : fs::absolute(fs::path(dir));
    std::string normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    return normal;
}

}  // namespace

std::pair<std::string, std::string> split_extension(const std::string& path) {
    const size_t name_start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const size_t first_non_dot = path.find_first_not_of('.', name_start);
    const size_t dot = path.rfind('.');
    if (first_non_dot == std::string::npos || dot == std::string::npos || dot < first_non_dot) {
        return {path, ""};
    }
    return {path.substr(0, dot), path.substr(dot)};
}

std::string generate_output_path(const std::string& input_file_path, const std::string& output_dir,
                                 const std::string& suffix, const std::string& prefix,
                                 const std::string& new_extension) {
    const size_t slash = input_file_path.rfind('/');
    const std::string name =
        slash == std::string::npos ? input_file_path : input_file_path.substr(slash + 1);
    const std::string input_dir =
        slash == std::string::npos ? "" : input_file_path.substr(0, slash == 0 ? 1 : slash);

    const std::string before =
        absolute_directory(output_dir) == absolute_directory(input_dir) ? prefix : "";
    const std::string after = suffix + new_extension;
    std::string stem = split_extension(name).first;
    const std::size_t longest = longest_name_in(output_dir.empty() ? "." : output_dir);
    if (before.size() + stem.size() + after.size() + COUNTER_ROOM > longest &&
        longest > before.size() + after.size() + COUNTER_ROOM) {
        stem = utf8_prefix(stem, longest - before.size() - after.size() - COUNTER_ROOM);
    }
    const std::string file_name = before + stem + after;
    if (output_dir.empty()) {
        return file_name;
    }
    return output_dir.back() == '/' ? output_dir + file_name : output_dir + "/" + file_name;
}

std::string file_name_from_title(std::string_view title, std::size_t max_bytes) {
    std::string name;
    for (const char c : title) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            continue;
        }
        name += c == '/' ? '_' : c;
    }
    const auto trim = [&name] {
        const std::size_t first = name.find_first_not_of(".- ");
        name.erase(0, first == std::string::npos ? name.size() : first);
        const std::size_t last = name.find_last_not_of(". ");
        name.erase(last == std::string::npos ? 0 : last + 1);
    };
    trim();
    if (name.size() > max_bytes) {
        name = utf8_prefix(name, max_bytes);
        trim();
    }
    return name;
}

std::size_t longest_name_in(const std::string& dir) {
    constexpr std::size_t usual = 255;
    std::filesystem::path folder =
        dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    while (true) {
        errno = 0;
        const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (longest > 0) {
            return static_cast<std::size_t>(longest);
        }
        // A folder made later (a subfolder of the output directory) lies on its parent's file
        // system.
        if (errno != ENOENT || folder == "." || !folder.has_relative_path()) {
            return usual;
        }
        folder = folder.parent_path().empty() ? "." : folder.parent_path();
    }
}

std::string first_free_path(const std::string& base_path,
                            const std::function<void(const std::string& next)>& on_taken,
                            const std::function<bool(const std::string& path)>& also_taken) {
    // A name that cannot be looked at (a directory without search rights) counts as free, so the
    // search ends; the tool then fails on it with its own message.
    const auto taken = [&also_taken](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ||
               (also_taken && also_taken(path));
    };
    std::string path = base_path;
    const auto [stem, extension] = split_extension(base_path);
    for (unsigned long counter = 1; taken(path); ++counter) {
        path = stem + "_" + std::to_string(counter) + extension;
        if (on_taken) {
            on_taken(path);
        }
    }
    return path;
}

int move_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // A filesystem without the no-replace move: claim the name first, then move over our own
    // empty claim.
    const UniqueFd claim(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!claim) {
        return errno;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

std::string as_tool_path(const std::string& path) {
    // ffmpeg reads "name:rest" as a protocol ("http:", "concat:", "pipe:") when the colon comes
    // before the first slash.
    const bool protocol_like = path.find(':') < path.find('/');
    return path.starts_with('-') || protocol_like ? "./" + path : path;
}

// Whether `name` is "<stem><suffix><container>", or "<stem><suffix>_N<container>" as
// free_output_path names it when the first is taken, with a stem that is not empty.
bool is_named_as_output(const std::string& name, const std::string& suffix,
                        const std::string& container) {
    const std::string ending = suffix + container;
    if (name.ends_with(ending)) {
        return name.size() > ending.size();
    }
    const auto [stem, extension] = split_extension(name);
    const auto underscore = stem.rfind('_');
    if (extension != container || underscore == std::string::npos ||
        underscore + 1 == stem.size()) {
        return false;
    }
    const std::string counter = stem.substr(underscore + 1);
    const std::string before = stem.substr(0, underscore);
    return std::all_of(counter.begin(), counter.end(),
                       [](unsigned char c) { return std::isdigit(c); }) &&
           before.ends_with(suffix) && before.size() > suffix.size();
}

}  // namespace vc
