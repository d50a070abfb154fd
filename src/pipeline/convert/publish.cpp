/*
 * Gives a finished file and the outputs beside it their final names as one set. publish() first
 * forces the data of them all to the disk, then names the first file, then has move_beside() name
 * the others after it, and syncs each folder once a name has been put in it. A name that turns out
 * to be taken sends it back to look for the next free one, while other errors end it with a
 * Failure that the console has shown too.
 */
#include "pipeline/convert/publish.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "pipeline/base/naming.h"

namespace vc {
namespace {

// The sync hands back its error number, 0 for success, so the message does not depend on errno
// surviving the string building.
std::optional<Failure> sync_finished_data(PartialFile& partial, FileSync& sync, Console& console) {
    if (const int error = sync.sync_data(partial.fd(), partial.path()); error != 0) {
        const std::string reason = "Could not write the finished file '" + partial.path() +
                                   "' to the disk: " + std::strerror(error);
        console.error("Error: " + reason);
        return Failure{reason + "."};
    }
    return std::nullopt;
}

// The file is whole under its name already; only the name might not outlast a power cut, which
// is worth a warning, not the file.
void sync_named_folder(const std::string& target, FileSync& sync, Console& console) {
    if (const int folder_error = sync.sync_folder(directory_of(target)); folder_error != 0) {
        console.warning("Warning: Could not write the folder of '" + target +
                        "' to the disk: " + std::strerror(folder_error));
    }
}

bool any_taken(const std::vector<FinishedBeside>& beside, const std::string& path) {
    for (const FinishedBeside& file : beside) {
        std::error_code ec;
        // The link itself is examined, not what it points to, so a dangling symlink counts as
        // taken too. A name that cannot be examined counts as free, and the move then meets the
        // error itself.
        if (std::filesystem::exists(
                std::filesystem::symlink_status(file.output->path_for(path), ec))) {
            return true;
        }
    }
    return false;
}

// Moves each output beside the first, now named `target`, to its name. On a failure the names
// taken (the first's included) are given up again: they were ours a moment ago, so nobody else's
// file goes.
std::optional<Failure> move_beside(const std::vector<FinishedBeside>& beside,
                                   const std::string& target, FileSync& sync, Console& console) {
    // Holds the names taken so far, beginning with the first file's, which publish() has already
    // moved. If the second of two outputs beside it fails, the first file's name and the first
    // neighbour's are both removed.
    std::vector<std::string> named = {target};
    for (const FinishedBeside& file : beside) {
        const std::string file_target = file.output->path_for(target);
        const std::string partial_path = file.partial->path();
        if (const int error = file.partial->move_to(file_target); error != 0) {
            for (const auto& path : named) {
                ::unlink(path.c_str());
            }
            const std::string reason = "Could not move the finished " + file.output->noun() + " '" +
                                       partial_path + "' to '" + file_target +
                                       "': " + std::strerror(error);
            console.error("Error: " + reason);
            return Failure{reason + "."};
        }
        named.push_back(file_target);
        // Comes after the move, since the folder holds the new name only then. A failure here
        // merely warns and does not undo the names.
        sync_named_folder(file_target, sync, console);
    }
    return std::nullopt;
}

}  // namespace

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    // "clip.mov" gives ".", "/clip.mov" gives "/", and "/videos/clip.mov" gives "/videos". The
    // root needs its own case, because cutting at position 0 would leave an empty string.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string free_output_path_beside(const std::string& base_path,
                                    const std::vector<FinishedBeside>& beside, Console& console) {
    // The last function widens the meaning of taken: a candidate is passed over as well when an
    // output beside it would find its own name in use.
    return first_free_path(
        base_path,
        [&base_path, &console](const std::string& next) {
            console.warning("Warning: Output file '" + base_path + "' already exists. Trying '" +
                            next + "'.");
        },
        [&beside](const std::string& path) { return any_taken(beside, path); });
}

Result<std::string> publish(PartialFile& partial, const std::vector<FinishedBeside>& beside,
                            const std::string& base_path, const std::string& chosen, FileSync& sync,
                            Console& console) {
    if (auto problem = sync_finished_data(partial, sync, console)) {
        return *problem;
    }
    for (const FinishedBeside& file : beside) {
        if (auto problem = sync_finished_data(*file.partial, sync, console)) {
            return *problem;
        }
    }
    std::string target = chosen;
    while (true) {
        // The neighbours' names are looked at before the first file moves, so that a clash there
        // leads to another name for the whole set instead of a move that must be undone. It is
        // reported as EEXIST to share the path of a target that is itself taken.
        const int error = any_taken(beside, target) ? EEXIST : partial.move_to(target);
        if (error == 0) {
            // A neighbour that fails to move ends the whole publish, even if its name was taken
            // only since the check above; no further name is tried.
            if (auto problem = move_beside(beside, target, sync, console)) {
                return *problem;
            }
            sync_named_folder(target, sync, console);
            return target;
        }
        if (error != EEXIST) {
            const std::string reason = "Could not move the finished file '" + partial.path() +
                                       "' to '" + target + "': " + std::strerror(error);
            console.error("Error: " + reason);
            return Failure{reason + "."};
        }
        // The search starts again from the base path, not from the name that just failed. The new
        // name can be taken in turn before the move, hence the loop.
        target = free_output_path_beside(base_path, beside, console);
    }
}

}  // namespace vc
