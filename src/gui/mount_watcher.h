#pragma once

#include <QObject>
#include <QString>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;

// The mount points listed in a /proc/self/mountinfo text, with their escapes ("\040" for a space)
// undone.
std::vector<std::string> mount_points_in(const std::string& mountinfo);

// Tells when a filesystem is mounted or unmounted while the program runs. The kernel marks
// /proc/self/mountinfo as having an exceptional condition on every change of the mount table, so
// this sleeps until then instead of polling disks. Mounts present when it is made are not
// reported. Event thread.
class MountWatcher : public QObject {
    Q_OBJECT
  public:
    explicit MountWatcher(QObject* parent = nullptr);
    ~MountWatcher() override;

  signals:
    void mounted(const QString& mount_point);
    void unmounted(const QString& mount_point);

  private:
    void reread();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::set<std::string> mounts_;
};
