/*
 * Carries calls to the event thread: post() queues a call and writes to an eventfd, whose notifier
 * then has run_pending() empty the queue.
 */
#include "gui/dispatch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

EventThreadCalls::EventThreadCalls(QObject* parent)
    : QObject(parent), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    woken_ = new QSocketNotifier(wake_.get(), QSocketNotifier::Read, this);
    connect(woken_, &QSocketNotifier::activated, this, &EventThreadCalls::run_pending);
}

void EventThreadCalls::post(std::function<void()> call) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(call));
    }
    // Written after the call is queued, so that the wake-up finds it. Writes add up: three posts
    // may cause one activation.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void EventThreadCalls::run_pending() {
    std::uint64_t count = 0;
    // Resets the count to zero before the queue is emptied, so that a post made meanwhile wakes
    // the thread again.
    [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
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
        // A call may open a modal box, whose event loop runs further calls from this queue.
        call();
    }
}
