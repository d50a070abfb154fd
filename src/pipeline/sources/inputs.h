#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/sources/source_file.h"

// What the user hands the program, read as items: video files by their names, the folders that
// hold them, web addresses.
namespace vc {

// Whether `name`'s extension is one of the common video containers (case does not matter).
bool is_video_file_name(const std::string& name);

// Whether `name`'s extension is one of the common sound files' (case does not matter): .wav,
// .mp3, .m4a, .aac, .flac, .opus, .ogg, .oga, .wma, .aif, .aiff, .caf, .amr, .3ga.
bool is_sound_file_name(const std::string& name);

// Whether a folder's file of this name is a source: a video's or a sound file's name.
bool is_source_file_name(const std::string& name);

// The video and sound files directly in `directory` (not in its subdirectories), in natural order
// (natural_path_less), as paths under `directory`. Entries of a video's name that are not files
// (FIFOs, sockets, devices) come too, for videos_to_convert_in to name them.
std::vector<std::string> video_files_in(const std::string& directory);

// Whether `name` is named as this program names its outputs: "…_DR_compatible.mov", or with a
// counter "…_DR_compatible_2.mov"; for the upload copy "…_upload.mp4", "…_upload_2.mp4".
bool is_output_name(const std::string& name);

// Whether the file at `path` is an earlier output of this program: it has an output's name
// (is_output_name) and holds what that output holds (see videos_to_convert_in). Probes the file
// when the name fits.
bool is_earlier_output(const std::string& path, std::stop_token stop = {});

// Whether the top of `directory` holds a camera card's or a phone's layout: DCIM/,
// PRIVATE/M4ROOT/, PRIVATE/AVCHD/ or AVCHD/. Such a folder is worth reading all the way down.
bool is_card_folder(const std::string& directory);

// Whether a folder of this name is one no footage lives in: hidden folders (".Trashes",
// ".Trash-1000", ".Spotlight-V100", ".fseventsd", …), "System Volume Information", "$RECYCLE.BIN",
// and the folders of AVCHD's side files (CLIPINF, PLAYLIST).
bool is_skipped_folder_name(const std::string& name);

// Whether a file of this name is one to leave alone: hidden files and AppleDouble twins ("._…"),
// and a camera's side files: thumbnails (.THM), low-resolution proxies (.LRV, .LRF), clip XML,
// AVCHD's clip and playlist files (.CPI, .MPL, .BDM).
bool is_skipped_file_name(const std::string& name);

// The video files of a folder and of all its subfolders, and the problems met on the way.
struct FolderTree {
    std::vector<std::string> files;  // paths under the folder, by relative path in natural order
    // One sentence per folder that could not be read ("Cannot read the folder '…': …"); the rest
    // of the tree is read all the same.
    std::vector<std::string> problems;
};

// Reads `directory` through all its subfolders (entries that are not files but have a video's
// name come as in video_files_in), leaving out what is_skipped_folder_name and
// is_skipped_file_name name, and a Sony card's proxy folder (PRIVATE/M4ROOT/SUB). A link is
// followed only when it leads to a place inside `directory` that has not been read yet, so links
// that leave the tree or loop back are passed over, and no file comes twice.
FolderTree video_files_under(const std::string& directory);

// The folder of `file` relative to `root` ("DCIM/100CANON"), or "" for a file directly in `root`
// (or not under it at all).
std::string subfolder_of(const std::string& file, const std::string& root);

// Whether `a` comes before `b` in natural order, one path component at a time: "clip2" before
// "clip10" before "MVI_0001", and the files of a folder together.
bool natural_path_less(const std::string& a, const std::string& b);

// The video files of a folder to convert, how many were left out as already converted, and the
// problems met reading it.
struct FolderVideos {
    std::vector<std::string> files;
    std::size_t already_converted = 0;
    std::vector<std::string> problems;
    // The files left out because no tool need look at them (unreadable_source), in the order
    // they were found; unreadable_summary puts them in a line per folder.
    std::vector<UnreadableFile> unreadable;
};

// video_files_in(directory) without the outputs of earlier runs: files with an output's name
// (is_output_name) that hold what that output holds: for an editing copy DNxHR or DNxHD video and
// PCM sound, for an upload copy H.264 or HEVC video and AAC sound in an MP4. Only those names are
// probed, one ffprobe run each; a file that cannot be probed is kept. Files that are not files,
// are empty or cannot be opened go to `unreadable` without a tool started. Every file of a folder
// named "Proxy" (where proxies go) counts as an earlier output too.
FolderVideos videos_to_convert_in(const std::string& directory, std::stop_token stop = {});

// The same for video_files_under(directory): the whole tree.
FolderVideos videos_to_convert_under(const std::string& directory, std::stop_token stop = {});

// "Skipped 3 files that are already converted." ("Skipped 1 file that is …").
std::string skipped_text(std::size_t count);

// Whether `text` is a web address ("http://…" or "https://…").
bool is_web_address(const std::string& text);

}  // namespace vc
