#pragma once

#include <string>

// Where the window's runs keep each item's encoder log: a folder per run, under the user's cache
// (or the temporary folder when there is none), so that a failed row shows its own log long after
// another file has run.

// A folder name of its own for a run starting now; the engine makes it when a log is first kept.
std::string new_run_log_dir();

// Removes the folders of runs older than a week. Reads the disk: not on the event thread.
void sweep_old_run_logs();

// What a failed item's details say of its log: the tail of the log at `path`, as the error box
// shows it, and then "Log: <path>". Reads the file: not on the event thread.
std::string item_log_story(const std::string& path);
