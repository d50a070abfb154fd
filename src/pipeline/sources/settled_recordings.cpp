#include "pipeline/sources/settled_recordings.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "pipeline/sources/inputs.h"

namespace vc {

bool names_may_pair(const std::string& one, const std::string& other) {
    return one != other &&
           recordings_among({one, other}, [](const std::string&, const std::string&) {
               return true;
           }).size() == 1;
}

namespace {

// The first of `arriving` that by its name belongs with one of the recording's parts.
std::optional<std::string> part_arriving(const Recording& recording,
                                         const std::vector<std::string>& arriving) {
    for (const auto& file : arriving) {
        for (const auto& part : recording.parts) {
            if (names_may_pair(part, file)) {
                return file;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

SettledRecordings::Taken SettledRecordings::take(const std::vector<std::string>& settled,
                                                 const std::vector<std::string>& arriving,
                                                 const ContinuesRecording& continues) {
    std::vector<Recording> recordings = std::exchange(waiting_, {});
    // Only new files can change how the files group: the rest were grouped when they came.
    if (!settled.empty()) {
        std::vector<std::string> files;
        for (const auto& recording : recordings) {
            files.insert(files.end(), recording.parts.begin(), recording.parts.end());
        }
        for (const auto& file : settled) {
            // A waiting file that changed and settled again is still one file.
            if (std::find(files.begin(), files.end(), file) == files.end()) {
                files.push_back(file);
            }
        }
        std::sort(files.begin(), files.end(), natural_path_less);
        recordings = recordings_among(files, continues);
    }
    Taken taken;
    std::set<std::string> still_waiting;
    for (auto& recording : recordings) {
        if (const auto awaited = part_arriving(recording, arriving)) {
            still_waiting.insert(recording.parts.front());
            if (!said_.contains(recording.parts.front())) {
                taken.began_waiting.emplace_back(recording.parts.front(), *awaited);
            }
            waiting_.push_back(std::move(recording));
            continue;
        }
        taken.ready.push_back(std::move(recording));
    }
    said_ = std::move(still_waiting);
    return taken;
}

}  // namespace vc
