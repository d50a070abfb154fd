#pragma once

#include <QString>
#include <vector>

struct QueueRow;

// What the list's context menu offers for one row.
enum class RowAction {
    open_output_folder,
    open_with,
    skip,
    remove,
    retry,
    copy_reason,
    show_source,
    skip_converted,  // leave a row converted before as it is (checked), or convert it again
    // Every row out, as the Clear button does.
    clear_list,
};

struct RowMenuEntry {
    RowAction action;
    QString text;
    const char* object_name;
};

// Every entry of the menu, in the order it shows them.
const std::vector<RowMenuEntry>& row_menu_entries();

// Whether `action` applies to `row`; `run_going` while a run goes on (a failed or skipped row is
// retried once it has ended; the row that runs is skipped, or stopped and taken out).
bool row_action_applies(RowAction action, const QueueRow& row, bool run_going);
