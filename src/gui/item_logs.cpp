/*
 * Names a folder for each run's logs, clears out old ones, and builds the log text for a failed
 * item; naming and sweeping share logs_root() and the "run-" prefix, so a change to either must
 * reach both.
 */
#include "gui/item_logs.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "gui/run_end.h"

namespace {

namespace fs = std::filesystem;

// The folder that holds every run's folder.
fs::path logs_root() {
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) {
        cache = QDir::tempPath();
    }
    return fs::path(cache.toStdString()) / "video-converter" / "logs";
}

}  // namespace

std::string new_run_log_dir() {
    // Two runs may start within one second: the count tells them apart.
    static std::atomic<unsigned> runs{0};
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The count restarts at 1 in every process, so the process id keeps apart two programs started
    // in the same second.
    const std::string name = "run-" + stamp.toStdString() + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++runs);
    return (logs_root() / name).string();
}

void sweep_old_run_logs() {
    constexpr auto KEPT_FOR = std::chrono::hours(24 * 7);
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // A missing logs folder sets `ec`, and the loop ends before its first step.
    for (fs::directory_iterator it(logs_root(), ec), end; !ec && it != end; it.increment(ec)) {
        // Errors on one entry stay apart from `ec`, so a folder that cannot be read or removed
        // does not end the sweep.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || !it->path().filename().string().starts_with("run-")) {
            continue;
        }
        const auto written = it->last_write_time(entry_ec);
        if (!entry_ec && now - written > KEPT_FOR) {
            fs::remove_all(it->path(), entry_ec);
        }
    }
}

std::string item_log_story(const std::string& path) {
    std::string story = log_tail_for_box(path);
    // Ends the tail's last line, so that one blank line stands before "Log:".
    if (!story.empty() && story.back() != '\n') {
        story += '\n';
    }
    return story + "\nLog: " + path;
}
