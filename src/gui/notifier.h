#pragma once

#include <QString>

// Desktop notifications through the freedesktop notification service on the session bus. Without
// a session bus or a service on it nothing is shown, and nothing waits or fails.
class DesktopNotifier {
  public:
    // Sends one notice; returns whether it could be handed to the bus at all.
    bool notify(const QString& title, const QString& body) const;
};
