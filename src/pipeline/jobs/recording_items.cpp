/*
 * Turns files into a run's items, so that a recording split over several files is converted as
 * one. Joining passes over the items twice: the first pass hands the single local files to
 * recordings_among, the second rebuilds the list in its old order, each recording standing at its
 * first part's place. Other items are built straight from a recording or from a folder's files. An
 * item with at most one entry in `parts` counts as a single file.
 */
#include "pipeline/jobs/recording_items.h"

#include <filesystem>
#include <map>
#include <set>
#include <utility>

namespace vc {

RecordingItems join_recordings(const std::vector<JobItem>& items,
                               const ContinuesRecording& continues) {
    std::vector<std::string> files;
    std::map<std::string, const JobItem*> item_of;
    for (const auto& item : items) {
        // A source listed twice goes in once, and an item that already has several parts is not
        // grouped again.
        if (!item.is_address && item.parts.size() <= 1 &&
            item_of.emplace(item.source, &item).second) {
            files.push_back(item.source);
        }
    }
    std::map<std::string, std::vector<std::string>> parts_of;
    std::set<std::string> later_parts;
    RecordingItems joined;
    for (auto& recording : recordings_among(files, continues)) {
        if (!recording.warning.empty()) {
            joined.warnings.push_back(recording.warning);
        }
        if (recording.parts.size() > 1) {
            // For parts A, B and C, later_parts gets B and C, and parts_of maps A to all three.
            // The copy must come before the move on the next line, which empties `parts`.
            later_parts.insert(recording.parts.begin() + 1, recording.parts.end());
            parts_of.emplace(recording.parts.front(), std::move(recording.parts));
        }
    }
    for (const auto& item : items) {
        if (item.is_address || item.parts.size() > 1) {
            joined.items.push_back(item);
            continue;
        }
        if (later_parts.contains(item.source)) {
            continue;
        }
        JobItem whole = item;
        if (const auto parts = parts_of.find(item.source); parts != parts_of.end()) {
            whole.parts = parts->second;
        }
        joined.items.push_back(std::move(whole));
    }
    return joined;
}

JobItem item_of_recording(const Recording& recording, const std::string& root) {
    const std::string& file = recording.parts.front();
    return {file, false, subfolder_of(file, root),
            recording.parts.size() > 1 ? recording.parts : std::vector<std::string>{}};
}

FolderItems items_of_folder(const std::string& path, bool all_the_way_down, std::stop_token stop) {
    FolderItems read;
    read.found = all_the_way_down ? videos_to_convert_under(path, std::move(stop))
                                  : videos_to_convert_in(path, std::move(stop));
    for (std::string& file : read.found.files) {
        // Worked out before the move below takes the path out of `file`.
        std::string subfolder = subfolder_of(file, path);
        read.items.push_back({std::move(file), false, std::move(subfolder)});
    }
    read.found.files.clear();
    return read;
}

std::string recording_name(const JobItem& item) {
    std::string name = std::filesystem::path(item.source).filename().string();
    if (item.parts.size() > 1) {
        // The first part is the name itself, so three parts read "+ 2" and two read "+ 1".
        const std::size_t more = item.parts.size() - 1;
        const bool chapters = gopro_chapter_of(item.source).has_value();
        name += " + " + std::to_string(more) + (chapters ? " chapter" : " part") +
                (more == 1 ? "" : "s");
    }
    return name;
}

RecordingItems join_recordings(const std::vector<JobItem>& items, std::stop_token stop) {
    return join_recordings(items, continues_by_look(std::move(stop)));
}

}  // namespace vc
