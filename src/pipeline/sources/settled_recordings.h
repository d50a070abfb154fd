#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/sources/recordings.h"

// A watched folder's files as recordings: a camera's recording copied in file by file becomes one
// item once all of it is there.
namespace vc {

// Whether `one` and `other` could be parts of one recording by their names alone: GoPro chapters
// of one recording, or consecutive numbers of one series (see recordings_among).
bool names_may_pair(const std::string& one, const std::string& other);

// Gathers the files a watch hands out into recordings. A file waits while another file that by
// its name belongs to its recording is still arriving (being written or copied, not settled yet);
// once nothing of its recording is arriving any more, its recording goes out as it stands. Not
// safe to share between threads.
class SettledRecordings {
  public:
    struct Taken {
        // The recordings ready to convert, in the order of their first parts.
        std::vector<Recording> ready;
        // For each recording that began waiting in this call: its first part, and the file it
        // waits for.
        std::vector<std::pair<std::string, std::string>> began_waiting;
    };

    // Takes the files that have settled since the last call beside those waiting, with the files
    // still `arriving`; `continues` decides for files whose names alone cannot tell, and is asked
    // only when new files have settled.
    Taken take(const std::vector<std::string>& settled, const std::vector<std::string>& arriving,
               const ContinuesRecording& continues);

    // The recordings waiting for the rest of their files.
    const std::vector<Recording>& waiting() const { return waiting_; }

  private:
    std::vector<Recording> waiting_;
    // The first parts of the recordings already said to wait.
    std::set<std::string> said_;
};

}  // namespace vc
