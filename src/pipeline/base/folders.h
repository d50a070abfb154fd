#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "pipeline/base/partial_file.h"

namespace vc {

// Makes the folder `dir` with every missing folder above it, as std::filesystem's
// create_directories does, and forces each level it made into its parent's folder on disk before
// the next one: a folder whose name is still only in memory goes at a power cut, with every
// finished file in it. Levels that were there already (or that another process made meanwhile)
// are left as they are. Returns the error of the first level that could not be made or written
// out; none when `dir` stands as a folder (or a link to one) already.
std::error_code make_folders(const std::string& dir, FileSync& sync = system_file_sync());

// Where the program's temporary folders go: $TMPDIR as std::filesystem reads it, else /tmp;
// absolute.
std::filesystem::path temporary_folder();

// Makes a new folder in `parent` that only this user may enter, named `prefix` and six random
// letters ("video-converter-join-Ab12Cd"), and returns its path. Throws std::system_error when
// it cannot.
std::filesystem::path make_private_folder(const std::filesystem::path& parent,
                                          const std::string& prefix);

// Free bytes for an unprivileged writer in `directory`; nothing when it cannot be asked.
std::optional<std::uintmax_t> free_bytes(const std::string& directory);

}  // namespace vc
