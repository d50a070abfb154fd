/*
 * Finds the external programs the window relies on, asks each for its version and turns the
 * answers into plain text. find_tools builds one FoundTool per program through find_tool, which
 * resolves the path before it runs anything; about_text then reads only those structs and starts
 * no process. The two fields carry the result between them: no path means not found, and a path
 * with an empty version means the program gave no usable answer.
 */
#include "gui/about.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <exception>
#include <string>

#include "pipeline/base/config.h"
#include "pipeline/tools/process.h"

namespace {

// The program a command's first word runs: a path as it is, a bare name looked up in PATH.
std::optional<QString> program_path(const QString& program) {
    // A slash anywhere makes it a path, taken from the current directory if relative, and PATH is
    // not searched. A directory or a file without execute permission counts as not found.
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo file(program);
        if (file.isFile() && file.isExecutable()) {
            return file.absoluteFilePath();
        }
        return std::nullopt;
    }
    const QString found = QStandardPaths::findExecutable(program);
    return found.isEmpty() ? std::nullopt : std::optional<QString>(found);
}

// The version in the first line of `out`: "ffmpeg version 5.1.6 Copyright…" gives "5.1.6",
// "2024.04.09" (yt-dlp) gives itself.
QString version_in(const std::string& out) {
    const QString first = QString::fromStdString(out).section(QLatin1Char('\n'), 0, 0).trimmed();
    const QStringList words = first.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const qsizetype at = words.indexOf(QStringLiteral("version"));
    if (at >= 0 && at + 1 < words.size()) {
        return words[at + 1];
    }
    return first;
}

FoundTool find_tool(const QString& name, const std::string& program, const char* version_option,
                    std::stop_token stop) {
    FoundTool tool{name, program_path(QString::fromStdString(program)), {}};
    if (!tool.path) {
        return tool;
    }
    try {
        const vc::ToolResult result = vc::run_captured({program, version_option}, stop);
        // Any other outcome leaves the version empty, which about_text words as unknown.
        if (result.outcome == vc::ToolExit::succeeded) {
            tool.version = version_in(result.out);
        }
    } catch (const std::exception&) {
        // Found but not runnable: said as a tool without a version.
    }
    return tool;
}

}  // namespace

std::vector<FoundTool> find_tools(std::stop_token stop) {
    return {find_tool(QStringLiteral("ffmpeg"), vc::config::FFMPEG_PATH, "-version", stop),
            find_tool(QStringLiteral("ffprobe"), vc::config::FFPROBE_PATH, "-version", stop),
            find_tool(QStringLiteral("yt-dlp"), "yt-dlp", "--version", stop)};
}

QString about_text(const std::vector<FoundTool>& tools) {
    QString text = QStringLiteral("Video Converter " VC_VERSION
                                  "\n"
                                  "Turns videos into files that DaVinci Resolve edits well.\n"
                                  "Licence: GPL-3.0-or-later\n");
    for (const FoundTool& tool : tools) {
        text += QLatin1Char('\n') + tool.name + QStringLiteral(": ");
        // The path is tested first because both later branches dereference it.
        if (!tool.path) {
            text += QStringLiteral("not found");
        } else if (tool.version.isEmpty()) {
            text += *tool.path + QStringLiteral(", version unknown (it does not run)");
        } else {
            text += *tool.path + QStringLiteral(", version ") + tool.version;
        }
    }
    return text;
}
