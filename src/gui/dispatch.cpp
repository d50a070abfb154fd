#include "gui/dispatch.h"

#include <QMetaObject>
#include <utility>

EventThreadCalls::EventThreadCalls(QObject* parent) : QObject(parent) {}

void EventThreadCalls::post(std::function<void()> call) {
    bool first;
    {
        const std::lock_guard lock(mutex_);
        first = queue_.empty();
        queue_.push_back(std::move(call));
    }
    // One wake-up drains everything queued until it runs.
    if (first) {
        QMetaObject::invokeMethod(this, &EventThreadCalls::run_pending, Qt::QueuedConnection);
    }
}

void EventThreadCalls::run_pending() {
    for (;;) {
        std::function<void()> call;
        {
            const std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return;
            }
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        call();
    }
}
