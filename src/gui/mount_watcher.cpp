/*
 * Turns changes of the kernel's mount table into signals by comparing the mount points listed
 * before and after. The constructor reads the file once for the starting set and keeps it open; a
 * QSocketNotifier on the same descriptor then calls reread(), which reads the whole text again and
 * reports the differences.
 */
#include "gui/mount_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <sstream>

namespace {

constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

std::string unescaped(const std::string& field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only with three octal digits after it; otherwise it is
        // kept as it is. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 4 <= field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        text += field[i];
    }
    return text;
}

// Rewinds first, because the same descriptor is read again on each change and would otherwise
// still stand at the end of the text.
std::string read_all(int fd) {
    std::string text;
    char buffer[8192];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

std::vector<std::string> mount_points_in(const std::string& mountinfo) {
    std::vector<std::string> points;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the fifth field.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        // The stream has failed when the line held fewer than five fields, and such a line is
        // skipped.
        if (fields) {
            points.push_back(unescaped(field));
        }
    }
    return points;
}

MountWatcher::MountWatcher(QObject* parent) : QObject(parent) {
    fd_ = ::open(MOUNTINFO, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    for (const std::string& point : mount_points_in(read_all(fd_))) {
        mounts_.insert(point);
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Exception, this);
    connect(notifier_, &QSocketNotifier::activated, this, &MountWatcher::reread);
}

MountWatcher::~MountWatcher() {
    // The notifier goes before the descriptor is closed, so that it never watches a closed one.
    delete notifier_;
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void MountWatcher::reread() {
    const std::vector<std::string> now_listed = mount_points_in(read_all(fd_));
    // As a set, a point listed twice counts once, so it is reported as unmounted only when its
    // last entry is gone.
    const std::set<std::string> now(now_listed.begin(), now_listed.end());
    for (const std::string& point : mounts_) {
        if (!now.contains(point)) {
            emit unmounted(QString::fromStdString(point));
        }
    }
    for (const std::string& point : now) {
        if (!mounts_.contains(point)) {
            emit mounted(QString::fromStdString(point));
        }
    }
    mounts_ = now;
}
