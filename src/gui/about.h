#pragma once

#include <QString>
#include <optional>
#include <stop_token>
#include <vector>

// What the About box says: the program's version and licence, and the tools it drives as found
// on this machine.

struct FoundTool {
    QString name;                 // "ffmpeg"
    std::optional<QString> path;  // where it is; nothing when it is not there
    QString version;              // as the tool says it ("5.1.6-0+deb12u1"); empty when unknown
};

// Looks for ffmpeg, ffprobe (as FFMPEG_PATH and FFPROBE_PATH name them) and yt-dlp, and asks each
// its version. Runs the tools: not on the event thread.
std::vector<FoundTool> find_tools(std::stop_token stop);

// "Video Converter 0.1", the licence, then one line a tool: "ffmpeg: /usr/bin/ffmpeg, version
// 5.1.6" or "yt-dlp: not found".
QString about_text(const std::vector<FoundTool>& tools);
