#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

// Lets other threads have calls made on the event thread without waiting for them. The calls
// travel through a queue of our own, guarded by a std::mutex: Qt's event queue only carries the
// wake-up, so the hand-over of each call is visible to ThreadSanitizer. Calls still queued when
// the object goes are dropped.
class EventThreadCalls : public QObject {
    Q_OBJECT
  public:
    explicit EventThreadCalls(QObject* parent = nullptr);

    // Queues `call` for the event thread and returns at once.
    void post(std::function<void()> call);

  private:
    void run_pending();

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};
