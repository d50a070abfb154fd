#pragma once

#include <string>

#include "pipeline/base/console.h"

// Reading ffmpeg's log of an encode: why it failed, and where the source's data went wrong.
namespace vc {

// The line of ffmpeg's log that says why it failed ("… No space left on device"), or "" when none
// does.
std::string ffmpeg_error_line(const std::string& log);

// Where ffmpeg's log shows the source's data first failing to read or decode, in words for
// people to follow "the source is": "damaged from byte 333,892 (between 0:01 and 0:04)". The byte
// is the first that a complaint names, the times are those of ffmpeg's progress lines around the
// first complaint. "" when the log shows no damage, or does not tell where.
std::string damage_text(const std::string& log);

// When ffmpeg's log says that it wrote no picture at all ("Output file is empty, nothing was
// encoded"): "ffmpeg decoded no picture of the source", with the decoder's first complaint in
// brackets where it made one ("(Missing reference frame)"); "" otherwise.
std::string nothing_decoded_text(const std::string& log);

// Prints the last 10 lines of the log at `log_path` as one error line and returns the whole log,
// with any bytes that are not UTF-8 shown as U+FFFD; "" after an error line when it cannot be
// read.
std::string print_log_tail(const std::string& log_path, Console& console);

}  // namespace vc
