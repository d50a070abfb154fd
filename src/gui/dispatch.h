#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

// Lets the job and monitor threads have the window changed on the event thread and wait until it
// is done. The calls travel through a queue of our own, guarded by a std::mutex: Qt's event queue
// only carries the wake-up, so the hand-over of each call is visible to ThreadSanitizer.
//
// A caller stops waiting when its stop token is requested (the window is closing, or the monitor
// is being stopped); a call that has not started by then is dropped. So a call must not refer to
// the caller's locals: capture copies.
class EventThreadCalls : public QObject {
    Q_OBJECT
  public:
    explicit EventThreadCalls(QObject* parent = nullptr);

    // Runs `call` on the event thread, and returns once it has run (true) or once `stop` was
    // requested first (false). On the event thread itself it runs `call` at once. What `call`
    // throws is thrown here.
    bool run(std::function<void()> call, std::stop_token stop);

  private:
    struct Pending;
    void run_pending();

    std::mutex mutex_;
    std::deque<std::shared_ptr<Pending>> queue_;
};
