#include "gui/dispatch.h"

#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <exception>

struct EventThreadCalls::Pending {
    enum class State { waiting, running, done, dropped };

    std::function<void()> call;
    std::exception_ptr error;  // what the call threw, for its caller
    std::mutex mutex;
    std::condition_variable_any changed;
    State state = State::waiting;
};

EventThreadCalls::EventThreadCalls(QObject* parent) : QObject(parent) {}

bool EventThreadCalls::run(std::function<void()> call, std::stop_token stop) {
    if (QThread::currentThread() == thread()) {
        call();
        return true;
    }
    auto pending = std::make_shared<Pending>();
    pending->call = std::move(call);
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(pending);
    }
    QMetaObject::invokeMethod(this, &EventThreadCalls::run_pending, Qt::QueuedConnection);

    std::unique_lock lock(pending->mutex);
    pending->changed.wait(lock, stop, [&] { return pending->state == Pending::State::done; });
    if (pending->state == Pending::State::done) {
        if (pending->error) {
            std::rethrow_exception(pending->error);
        }
        return true;
    }
    if (pending->state == Pending::State::waiting) {
        pending->state = Pending::State::dropped;
    }
    return false;
}

void EventThreadCalls::run_pending() {
    for (;;) {
        std::shared_ptr<Pending> pending;
        {
            const std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return;
            }
            pending = std::move(queue_.front());
            queue_.pop_front();
        }
        {
            const std::lock_guard lock(pending->mutex);
            if (pending->state == Pending::State::dropped) {
                continue;
            }
            pending->state = Pending::State::running;
        }
        // A call may open a modal box, whose event loop runs further calls from this queue.
        std::exception_ptr error;
        try {
            pending->call();
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard lock(pending->mutex);
            pending->error = error;
            pending->state = Pending::State::done;
        }
        pending->changed.notify_all();
    }
}
