#include "gui/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");

// Whether a session bus can be found at all. Asking Qt for it otherwise would start its bus thread
// and try to launch a bus, for nothing.
bool session_bus_known() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime_dir.isEmpty() && QFileInfo::exists(runtime_dir + QStringLiteral("/bus"));
}

}  // namespace

bool DesktopNotifier::notify(const QString& title, const QString& body) const {
    if (!session_bus_known()) {
        return false;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, QStringLiteral("/org/freedesktop/Notifications"),
                                       SERVICE, QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    call << QStringLiteral("Video Converter") << 0u << QStringLiteral("video-converter") << title
         << body << QStringList() << QVariantMap() << -1;
    // Sent without asking first whether a service is there, and without waiting for the answer:
    // a slow bus or service must not hold the window. Without a service the bus answers with an
    // error that nobody reads.
    return bus.send(call);
}
