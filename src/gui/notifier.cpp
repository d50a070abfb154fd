#include "gui/notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

bool DesktopNotifier::notify(const QString& title, const QString& body) const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(SERVICE).value()) {
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, QStringLiteral("/org/freedesktop/Notifications"),
                                       SERVICE, QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    call << QStringLiteral("Video Converter") << 0u << QStringLiteral("video-converter") << title
         << body << QStringList() << QVariantMap() << -1;
    // Sent without waiting for the answer: a slow service must not hold the window.
    return bus.send(call);
}
