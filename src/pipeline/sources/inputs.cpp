/*
 * Decides which files of a folder are sources still to be converted. Names are judged by
 * extension, and a folder is read either flat or as a whole tree, giving a sorted list of paths.
 * That list then goes through one filter that sets aside unreadable files, proxies and outputs of
 * earlier conversions, the last recognised by name first and then by what ffprobe finds inside.
 * The tree walk also keeps track of device and inode numbers, so links cannot make it loop or list
 * a file twice.
 */
#include "pipeline/sources/inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "pipeline/base/config.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/edit/proxy.h"
#include "pipeline/kinds.h"
#include "pipeline/tools/process.h"
#include "pipeline/tools/tool_commands.h"

namespace vc {

namespace fs = std::filesystem;

namespace {

// A regular file, or what stands in a folder like one and is not (a FIFO, a socket, a device);
// links followed.
bool is_file_or_special(const fs::directory_entry& entry) {
    // With an error code the tests do not throw: an entry that cannot be looked at, such as a
    // dangling link, simply counts as neither.
    std::error_code ec;
    return entry.is_regular_file(ec) || entry.is_other(ec);
}

}  // namespace

bool is_video_file_name(const std::string& name) {
    // Entries must be lower case and keep their dot, because the name's extension is lowercased
    // before the lookup: "CLIP.MOV" is found as ".mov".
    static const std::set<std::string> extensions = {
        ".mp4",  ".m4v", ".mov", ".qt",   ".mkv",  ".webm", ".avi",  ".wmv",  ".flv", ".mpg",
        ".mpeg", ".m2v", ".ts",  ".m2ts", ".mts",  ".mxf",  ".3gp",  ".3g2",  ".ogv", ".vob",
        ".dv",   ".y4m", ".f4v", ".asf",  ".divx", ".hevc", ".h264", ".mjpeg"};
    return extensions.contains(lowercase(split_extension(name).second));
}

bool is_sound_file_name(const std::string& name) {
    static const std::set<std::string> extensions = {".wav",  ".mp3", ".m4a", ".aac", ".flac",
                                                     ".opus", ".ogg", ".oga", ".wma", ".aif",
                                                     ".aiff", ".caf", ".amr", ".3ga"};
    return extensions.contains(lowercase(split_extension(name).second));
}

bool is_source_file_name(const std::string& name) {
    return is_video_file_name(name) || is_sound_file_name(name);
}

std::vector<std::string> video_files_in(const std::string& directory) {
    std::vector<std::string> files;
    std::error_code ec;
    // An error on opening or while reading ends the loop without a report; a folder that cannot be
    // opened gives an empty list.
    for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (is_file_or_special(*it) && is_source_file_name(it->path().filename().string())) {
            files.push_back(it->path().string());
        }
    }
    // Directory iteration has no defined order, so sorting is what makes the result repeatable.
    std::sort(files.begin(), files.end(), natural_path_less);
    return files;
}

namespace {

// The kind whose output `name` is named as, if any.
const OutputKind* output_kind_of_name(const std::string& name) {
    // The first kind that accepts the name wins, so the order of output_kinds() matters if two
    // kinds accept the same name.
    for (const auto& entry : output_kinds()) {
        if (entry.kind->is_output_name(name)) {
            return entry.kind;
        }
    }
    return nullptr;
}

// Whether the file at `path` holds what `kind` writes.
bool is_converted_file(const std::string& path, const OutputKind& kind,
                       const std::stop_token& stop) {
    if (unreadable_source(path)) {
        return false;
    }
    const auto result = run_captured(
        ffprobe_command({"-v", "error", "-show_entries",
                         "stream=codec_type,codec_name:format=format_name", "-of", "json"},
                        as_tool_path(path)),
        stop);
    // When ffprobe does not succeed, the file counts as not converted and so stays among the files
    // to convert.
    if (result.outcome != ToolExit::succeeded) {
        return false;
    }
    // The `false` turns exceptions off: malformed JSON gives a discarded value, which is_object()
    // then rejects.
    const auto answer = nlohmann::json::parse(result.out, nullptr, false);
    return answer.is_object() && kind.holds_its_output(answer);
}

}  // namespace

bool is_output_name(const std::string& name) {
    return output_kind_of_name(name) != nullptr;
}

bool is_earlier_output(const std::string& path, std::stop_token stop) {
    // The name is tested first because it is cheap; ffprobe runs only for names that fit a kind.
    // Both must agree, so a user's own video that happens to be named like an output is still
    // converted unless its content fits too.
    const OutputKind* kind = output_kind_of_name(fs::path(path).filename().string());
    return kind && is_converted_file(path, *kind, stop);
}

namespace {

FolderVideos without_earlier_outputs(std::vector<std::string> files, const std::stop_token& stop) {
    FolderVideos found;
    for (auto& file : files) {
        // This test comes first so that an unreadable file is reported with its reason, even when
        // its name or folder would have had it skipped.
        if (auto unreadable = unreadable_source(file)) {
            found.unreadable.push_back(std::move(*unreadable));
            continue;
        }
        // A proxy has its editing copy's name; and whatever else a Proxy folder holds is
        // there for the editor, not to be converted.
        if (is_in_proxy_folder(file) || is_earlier_output(file, stop)) {
            ++found.already_converted;
        } else {
            found.files.push_back(std::move(file));
        }
    }
    return found;
}

// A file or folder by what it is rather than by what it is called, so that links and hard links
// that lead to something already read are recognised.
struct Identity {
    // An inode number is unique only within its device, so both are needed; the defaulted
    // comparison gives std::set its order.
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
    // stat() follows links, so a link and its target get the same identity.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return Identity{status.st_dev, status.st_ino};
}

bool lies_under(const fs::path& root, const fs::path& path) {
    // Compares whole path components, so "/media/card2" does not lie under "/media/card", while a
    // folder does lie under itself.
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Sony cards keep a low-resolution proxy of each clip in PRIVATE/M4ROOT/SUB.
bool is_proxy_folder(const fs::path& folder) {
    return folder.filename() == "SUB" && folder.parent_path().filename() == "M4ROOT";
}

}  // namespace

bool is_card_folder(const std::string& directory) {
    const fs::path top(directory);
    std::error_code ec;
    for (const char* layout : {"DCIM", "PRIVATE/M4ROOT", "PRIVATE/AVCHD", "AVCHD"}) {
        if (fs::is_directory(top / layout, ec)) {
            return true;
        }
    }
    return false;
}

bool is_skipped_folder_name(const std::string& name) {
    return name.starts_with('.') || name == "System Volume Information" || name == "$RECYCLE.BIN" ||
           name == "CLIPINF" || name == "PLAYLIST";
}

bool is_skipped_file_name(const std::string& name) {
    static const std::set<std::string> side_files = {".thm", ".lrv", ".lrf", ".xml",
                                                     ".cpi", ".mpl", ".bdm"};
    // In the tree walk only the dot test makes a difference ("._clip.mp4"), since none of these
    // extensions is a source extension.
    return name.starts_with('.') || side_files.contains(lowercase(split_extension(name).second));
}

FolderTree video_files_under(const std::string& directory) {
    FolderTree tree;
    const fs::path root(directory);
    std::error_code ec;
    // `ec` is kept for the link test in the loop: when the real root cannot be worked out, no link
    // is followed.
    const fs::path real_root = fs::weakly_canonical(root, ec);
    std::set<Identity> folders_read;
    std::set<Identity> files_found;
    if (const auto root_identity = identity_of(root)) {
        // The root counts as read from the start, so a link back to it is not walked again.
        folders_read.insert(*root_identity);
    }
    // Depth first, without recursion: a deep tree cannot run the stack out.
    std::vector<fs::path> waiting = {root};
    while (!waiting.empty()) {
        // Taken out by move, not by reference: the push_back below may reallocate the vector, and
        // the name is still needed for the error message.
        const fs::path folder = std::move(waiting.back());
        waiting.pop_back();
        std::error_code read_ec;
        auto it = fs::directory_iterator(folder, read_ec);
        for (; !read_ec && it != fs::end(it); it.increment(read_ec)) {
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            std::error_code type_ec;
            if (it->is_symlink(type_ec)) {
                // A link is followed only when its target resolves to a place inside the root;
                // dangling links and links leading out are passed over.
                const fs::path target = fs::canonical(path, type_ec);
                if (type_ec || ec || !lies_under(real_root, target)) {
                    continue;
                }
            }
            if (it->is_directory(type_ec)) {
                if (is_skipped_folder_name(name) || is_proxy_folder(path)) {
                    continue;
                }
                const auto identity = identity_of(path);
                // insert() reports false for a folder already queued or read, which ends link
                // cycles.
                if (identity && folders_read.insert(*identity).second) {
                    waiting.push_back(path);
                }
            } else if (is_file_or_special(*it) && is_source_file_name(name) &&
                       !is_skipped_file_name(name)) {
                const auto identity = identity_of(path);
                // Of several hard links or links to one file, only the first one met is listed.
                if (identity && files_found.insert(*identity).second) {
                    tree.files.push_back(path.string());
                }
            }
        }
        // A failed folder costs only its own remaining entries: what was found stays, and the walk
        // goes on with the waiting folders.
        if (read_ec) {
            tree.problems.push_back("Cannot read the folder '" + folder.string() +
                                    "': " + read_ec.message() + ".");
        }
    }
    std::sort(tree.files.begin(), tree.files.end(), natural_path_less);
    return tree;
}

std::string subfolder_of(const std::string& file, const std::string& root) {
    // Works on the text of the paths alone, without touching the disk. For "/in/a/b/x.mp4" and
    // root "/in" the result is "a/b".
    const fs::path folder = fs::path(file).parent_path().lexically_normal();
    const fs::path top = fs::path(root).lexically_normal();
    const fs::path relative = folder.lexically_relative(top);
    // "." means the file lies directly in the root, a leading ".." that it lies outside, and an
    // empty path that one path is absolute and the other relative; each gives "".
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return {};
    }
    return relative.string();
}

bool natural_path_less(const std::string& a, const std::string& b) {
    const fs::path left(a);
    const fs::path right(b);
    auto i = left.begin();
    auto j = right.begin();
    for (; i != left.end() && j != right.end(); ++i, ++j) {
        // Going component by component keeps a separator from being weighed against the characters
        // of a name.
        if (const int order = natural_compare(i->native(), j->native()); order != 0) {
            return order < 0;
        }
    }
    // With all shared components equal, the shorter path comes first; equal paths give false, as
    // std::sort requires.
    return i == left.end() && j != right.end();
}

FolderVideos videos_to_convert_in(const std::string& directory, std::stop_token stop) {
    return without_earlier_outputs(video_files_in(directory), stop);
}

FolderVideos videos_to_convert_under(const std::string& directory, std::stop_token stop) {
    FolderTree tree = video_files_under(directory);
    FolderVideos found = without_earlier_outputs(std::move(tree.files), stop);
    // The filter leaves `problems` empty, so the walk's own messages are added here.
    found.problems = std::move(tree.problems);
    return found;
}

std::string skipped_text(std::size_t count) {
    // Only 1 takes the singular; 0 and 2 both read "files that are".
    return "Skipped " + std::to_string(count) +
           (count == 1 ? " file that is already converted." : " files that are already converted.");
}

bool is_web_address(const std::string& text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace vc
