#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "pipeline/base/unique_fd.h"

class QSocketNotifier;

// Lets other threads have calls made on the event thread without waiting for them. The calls
// travel through a queue of our own, guarded by a std::mutex, and the event thread is woken
// through an eventfd that it watches: no Qt object crosses threads, so every hand-over is one that
// ThreadSanitizer can see. Calls still queued when the object goes are dropped.
class EventThreadCalls : public QObject {
    Q_OBJECT
  public:
    explicit EventThreadCalls(QObject* parent = nullptr);

    // Queues `call` for the event thread and returns at once.
    void post(std::function<void()> call);

  private:
    void run_pending();

    vc::UniqueFd wake_;
    QSocketNotifier* woken_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};
