#pragma once

#include <QString>
#include <cstddef>
#include <string>
#include <vector>

#include "pipeline/engine/engine.h"

// How a whole run ended, for the window to report.
struct RunOutcome {
    std::vector<vc::ItemOutcome> outcomes;  // the items that ran (or were skipped), in order
    std::size_t item_count = 0;             // the items asked for
    bool cancelled = false;
    // The tail of the failed item's own encoder log as the error box of a one-item failure shows
    // it, with where the log is (read on the run side); empty otherwise, and when the encoder
    // never ran for it.
    std::string log_tail;

    std::size_t converted() const;
    std::size_t failed() const;
    // Whether the error box of a one-item run may show the item's log.
    bool shows_log() const { return item_count == 1 && failed() == 1; }
};

// The tail of the log at `path` as the error box shows it: "Last 10 lines of log:" and the last
// 10 lines, each ending in one line feed but for a last line that has none in the file; or why
// there is none. Reads the file: not on the event thread.
std::string log_tail_for_box(const std::string& path);

// What the window says when a run has ended: the status line, the bar, and the box.
struct EndMessages {
    enum class Box { none, success, error };
    QString status;
    double bar = 0;
    Box box = Box::none;
    // "Success" and "Error" for one item; for several what happened ("5 of 6 converted").
    QString box_title;
    QString box_text;
    QString folder;  // the success box offers to open it (also when some failed)
};
EndMessages end_messages(const RunOutcome& run);

// A desktop notice's text for the end of a run: "Converted clip.mp4.", "2 of 5 files could not be
// converted." Nothing for a cancelled run, or one whose items were all taken out.
QString notice_text(const RunOutcome& run);

// What the window and the status line call an item: a file by its name, a recording by its first
// file's name and how many parts it joins ("GX010042.MP4 + 2 chapters"), an address as typed.
QString item_name(const vc::JobItem& item);
// `reason` without the source it starts with ("/card/a.mp4: Invalid data…" → "Invalid data…"):
// the row or the line naming the item says which file it is about.
QString reason_without_source(const vc::JobItem& item, const QString& reason);
