#pragma once

#include <string>
#include <vector>

namespace vc {

// The protocols ffmpeg and ffprobe may use for the program's inputs: local files, and the pipe a
// split recording comes through. A file that is really a playlist or a list of other addresses
// cannot make them open anything else.
inline constexpr const char* INPUT_PROTOCOLS = "file,pipe";

// An ffprobe command: the program, `arguments`, the protocols its input may use, and last the
// input `path` (as as_tool_path gives it).
std::vector<std::string> ffprobe_command(const std::vector<std::string>& arguments,
                                         const std::string& path);

// One input of an ffmpeg command: the protocols it may use, `options` for it, then "-i" `path`
// (a path as as_tool_path gives it, or "pipe:3").
std::vector<std::string> ffmpeg_input(const std::string& path,
                                      const std::vector<std::string>& options = {});

}  // namespace vc
