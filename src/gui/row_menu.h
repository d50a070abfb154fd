#pragma once

#include <QString>
#include <vector>

struct QueueRow;

// What the list's context menu offers for one row.
enum class RowAction {
    open_output_folder,
    open_with,
    remove,
    retry,
    copy_reason,
    show_source,
    skip_converted,  // leave a row converted before as it is (checked), or convert it again
};

struct RowMenuEntry {
    RowAction action;
    QString text;
    const char* object_name;
};

// Every entry of the menu, in the order it shows them.
const std::vector<RowMenuEntry>& row_menu_entries();

// Whether `action` applies to `row`; `run_going` while a run goes on (a failed row is retried once
// it has ended).
bool row_action_applies(RowAction action, const QueueRow& row, bool run_going);
