#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipeline/base/console.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/engine/job_item.h"
#include "pipeline/kinds.h"

// A run's unfinished items, kept on disk while it goes on, so that a crash (a power cut, the
// out-of-memory killer, kill -9) loses nobody's queue: the next start offers them again.
namespace vc {

struct SavedRun {
    std::string output_dir;
    std::string quality;
    std::string cookies = "none";
    std::vector<JobItem> items;  // waiting or running when last saved, in run order
    // Kept under its word as "purpose"; a file that names none (or one no kind has) holds a run of
    // the default kind.
    const OutputKind* kind = &default_kind();
};

// Where the window keeps its run: video-converter/interrupted-run.json under $XDG_DATA_HOME, or
// under ~/.local/share when that is not set.
std::string saved_run_path();

// Replaces the file at `path` with `run`, all at once: a reader (or a crash) meets either the old
// file or the new one, never half of one. Creates the directory. Returns "" or why it could not.
//
// The new file is written under a unique temporary name beside it (".interrupted-run.json.XXXXXX",
// locked while it is written), forced to disk with `sync`, renamed, and its folder forced to disk
// after; a temporary that a killed writer left is removed on the next save or forget.
std::string save_run(const SavedRun& run, const std::string& path);
std::string save_run(const SavedRun& run, const std::string& path, FileSync& sync);

// The run saved at `path`; nothing when there is none. A file that cannot be understood is
// reported on `console` as a warning and treated as none.
std::optional<SavedRun> load_run(const std::string& path, Console& console = standard_console());

// Removes the file at `path`, if any, and what a killed writer of it left.
void forget_run(const std::string& path);

}  // namespace vc
