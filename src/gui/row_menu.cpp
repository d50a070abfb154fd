/*
 * Holds the fixed table of the row menu's entries and decides, from a row's state, its item and
 * whether a run goes on, which of them apply. The two functions share only the RowAction values:
 * one gives order, text and object name, the other answers for one action at a time and changes
 * nothing. A new action therefore needs an entry in the table and a case in the switch.
 */
#include "gui/row_menu.h"

#include "gui/queue_model.h"

const std::vector<RowMenuEntry>& row_menu_entries() {
    static const std::vector<RowMenuEntry> entries = {
        {RowAction::open_output_folder, QStringLiteral("Open Output Folder"),
         "open_output_folder_action"},
        {RowAction::open_with, QStringLiteral("Open With…"), "open_with_action"},
        {RowAction::skip, QStringLiteral("Skip"), "skip_action"},
        {RowAction::remove, QStringLiteral("Remove"), "remove_action"},
        {RowAction::retry, QStringLiteral("Retry"), "retry_action"},
        {RowAction::copy_reason, QStringLiteral("Copy Reason"), "copy_reason_action"},
        {RowAction::show_source, QStringLiteral("Show Source in Folder"), "show_source_action"},
        {RowAction::skip_converted, QStringLiteral("Skip, Converted Before"),
         "skip_converted_action"},
        {RowAction::clear_list, QStringLiteral("Clear List"), "clear_list_action"},
    };
    return entries;
}

bool row_action_applies(RowAction action, const QueueRow& row, bool run_going) {
    const bool failed = row.state == RowState::failed || row.state == RowState::unreadable;
    const bool running = row.state == RowState::downloading || row.state == RowState::converting ||
                         row.state == RowState::checking;
    switch (action) {
        case RowAction::open_output_folder:
        case RowAction::open_with:
            return row.state == RowState::done;
        case RowAction::skip:
            return running && run_going;
        case RowAction::remove:
            // One that runs is stopped first.
            return true;
        // A cancelled row passes neither test, so it gets no Retry; a failed, unreadable or
        // skipped one does once no run goes on.
        case RowAction::retry:
            return (failed || row.state == RowState::skipped) && !run_going;
        case RowAction::copy_reason:
            return failed;
        case RowAction::show_source:
            return !row.item.is_address;
        // These are the conditions under which RunController::set_skipped() accepts the mark, so
        // the entry is not offered where the call would be refused.
        case RowAction::skip_converted:
            return row.earlier_output.has_value() && row.state == RowState::waiting && !run_going;
        case RowAction::clear_list:
            return !run_going;
    }
    return false;
}
