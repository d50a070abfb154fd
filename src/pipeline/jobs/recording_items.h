#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/engine/job_item.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/recordings.h"

// The items of a run as recordings: the files a camera split one recording into become one item.
namespace vc {

struct RecordingItems {
    std::vector<JobItem> items;
    // One sentence for each later chapter that stands alone because an earlier one is missing.
    std::vector<std::string> warnings;
};

// Groups the local files among `items` into recordings (see recordings_among), each where its
// first part stood, with its parts and the first part's output folder; addresses and the items of
// single files stay as they are. `continues` decides for spanned files that only their names pair.
RecordingItems join_recordings(const std::vector<JobItem>& items,
                               const ContinuesRecording& continues);

// join_recordings, asking ffprobe whether files whose names pair them carry on each other
// (continues_by_look).
RecordingItems join_recordings(const std::vector<JobItem>& items, std::stop_token stop = {});

// The item of `recording` found under the folder `root`: its first part, with its parts when
// there are several, keeping its place in the folder's tree under the output directory.
JobItem item_of_recording(const Recording& recording, const std::string& root);

// What a folder chosen as an input holds to convert: its videos as items, each keeping its place
// in the folder's tree, with the rest of what reading it found (FolderVideos without its files).
struct FolderItems {
    std::vector<JobItem> items;
    FolderVideos found;
};

// The videos of the folder `path` (`all_the_way_down`: of its whole tree, videos_to_convert_under;
// else of the folder alone) as items, less the outputs of earlier runs.
FolderItems items_of_folder(const std::string& path, bool all_the_way_down,
                            std::stop_token stop = {});

// The item's file name, and for a recording how many more parts it joins: "GX010042.MP4 + 2
// chapters" for GoPro's chapters, "00001.MTS + 1 part" for any other camera's files.
std::string recording_name(const JobItem& item);

}  // namespace vc
