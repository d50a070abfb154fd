#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/engine/job_item.h"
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

// The item's file name, and for a recording how many more parts it joins: "GX010042.MP4 + 2
// chapters" for GoPro's chapters, "00001.MTS + 1 part" for any other camera's files.
std::string recording_name(const JobItem& item);

}  // namespace vc
