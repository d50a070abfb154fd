#pragma once

#include <optional>
#include <string>
#include <vector>

// What can be told of a source by looking at it, before any tool is started.
namespace vc {

// A source that no tool need look at: not a file at all (a FIFO, a socket or a device, on which
// ffprobe would wait for ever or read something else than a video), empty, or not open to reading.
struct UnreadableFile {
    std::string path;
    std::string what;    // for a list of names: "a FIFO", "empty", "Permission denied"
    std::string reason;  // a sentence: "'/in/x.mp4' is a FIFO, not a file: cannot be converted."
};

// Why the source at `path` cannot be converted, when a look at it (stat, and an open that cannot
// block) tells; nothing when ffprobe has to look into it, or when nothing is there (ffprobe then
// says so in its own words). Links are followed: a link to a FIFO is a FIFO.
std::optional<UnreadableFile> unreadable_source(const std::string& path);

// One line per folder for `files` (found reading folders, in their order), with the first few
// names: "Passed over 3 files in '/in' that cannot be converted: a.mp4 (empty), b.mp4 (a FIFO),
// c.mp4 (Permission denied)." and "… and 4997 more." after the third.
std::vector<std::string> unreadable_summary(const std::vector<UnreadableFile>& files);

// Whether `path` names an MPEG transport stream (.MTS, .M2TS, .TS), as camcorders write: cut at a
// byte boundary, its time stamps run on into the next file.
bool is_transport_stream(const std::string& path);

}  // namespace vc
