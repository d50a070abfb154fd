#pragma once

// What the parts of the window's code share: the texts it writes into its labels and where it
// keeps the user's choices. For the window's own files only.

#include <QString>
#include <string>

namespace window_parts {

const QString NO_FILE = QStringLiteral("No file selected");
const QString USING_URL = QStringLiteral("Using URL");
// The pause button's two faces; Alt+S either way.
const QString PAUSE_TEXT = QStringLiteral("Pau&se");
const QString RESUME_TEXT = QStringLiteral("Re&sume");
// The watch button's two faces; Alt+W either way.
const QString WATCH_TEXT = QStringLiteral("&Watch a Folder…");
const QString STOP_WATCHING_TEXT = QStringLiteral("Stop &Watching");
const QString PAUSED_STATUS = QStringLiteral("Paused. Resume (Ctrl+P) to go on.");
const QString NO_DIRECTORY = QStringLiteral("No directory selected");
// What the output directory's label shows in its place, until one is chosen.
const QString OUTPUT_DIR_HINT = QStringLiteral("Choose where the converted files go");

// Where the user's choices are kept between runs.
namespace key {
const QString OUTPUT_DIR = QStringLiteral("output_dir");
const QString QUALITY = QStringLiteral("quality");
const QString PURPOSE = QStringLiteral("purpose");
const QString PROXY = QStringLiteral("proxy");
const QString COOKIES = QStringLiteral("cookies_from_browser");
const QString FILES_AT_ONCE = QStringLiteral("files_at_once");
const QString DARK_MODE = QStringLiteral("dark_mode");
const QString BROWSE_DIR = QStringLiteral("browse_dir");
const QString GEOMETRY = QStringLiteral("window_geometry");
}  // namespace key

inline std::string to_std(const QString& text) {
    return text.toStdString();
}
inline QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace window_parts
