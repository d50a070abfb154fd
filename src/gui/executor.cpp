/*
 * Runs queued work on a bounded set of threads and carries calls back to the thread of a QObject.
 * A posted call goes into a mutex-guarded deque, then a write to an eventfd makes a
 * QSocketNotifier on the context's thread empty that deque. Posters and receiver share the deque
 * and descriptor through a shared pointer, so a late post finds a closed queue instead of freed
 * memory. The worker threads sleep on one condition variable and take work from the front of a
 * second deque.
 */
#include "gui/executor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "pipeline/base/unique_fd.h"

// What the posters and the context's receiver share: a poster may hold it after the context went.
struct ContextCallQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
    // Until the context goes.
    bool open = true;
    // Written once per call handed over; the receiver watches it.
    vc::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

namespace {

// A child of the context that makes the calls on its thread; it closes the queue as it goes.
class ContextCallReceiver : public QObject {
    Q_OBJECT
  public:
    explicit ContextCallReceiver(QObject* context)
        : QObject(context), queue(std::make_shared<ContextCallQueue>()) {
        if (!queue->wake) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        auto* woken = new QSocketNotifier(queue->wake.get(), QSocketNotifier::Read, this);
        connect(woken, &QSocketNotifier::activated, this, &ContextCallReceiver::run_pending);
    }

    // `dropped` is declared before the lock and so is destroyed after the unlock: what the
    // forgotten calls captured may run destructors that post here again.
    ~ContextCallReceiver() override {
        std::deque<std::function<void()>> dropped;
        const std::lock_guard lock(queue->mutex);
        queue->open = false;
        dropped.swap(queue->calls);
    }

    const std::shared_ptr<ContextCallQueue> queue;

  private:
    void run_pending() {
        std::uint64_t count = 0;
        // One read takes the whole count and resets it to zero, so three posts may give a single
        // wake-up; hence the loop until the deque is empty. The read comes before the look: a call
        // pushed after the last look writes again and wakes the notifier anew.
        [[maybe_unused]] const auto read = ::read(queue->wake.get(), &count, sizeof count);
        for (;;) {
            std::function<void()> call;
            {
                const std::lock_guard lock(queue->mutex);
                if (queue->calls.empty()) {
                    return;
                }
                call = std::move(queue->calls.front());
                queue->calls.pop_front();
            }
            // A call may open a modal box, whose event loop makes further calls from this queue.
            call();
        }
    }
};

}  // namespace

ContextCalls ContextCalls::of(QObject* context) {
    // Handles of one context must share one queue to keep their order, so a receiver made earlier
    // is used again.
    auto* receiver =
        context->findChild<ContextCallReceiver*>(QString(), Qt::FindDirectChildrenOnly);
    if (receiver == nullptr) {
        receiver = new ContextCallReceiver(context);
    }
    return ContextCalls(receiver->queue);
}

void ContextCalls::post(std::function<void()> call) const {
    {
        const std::lock_guard lock(queue_->mutex);
        if (!queue_->open) {
            return;
        }
        queue_->calls.push_back(std::move(call));
    }
    // Written after the push, so that the woken receiver finds the call.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(queue_->wake.get(), &one, sizeof one);
}

Executor::Executor(std::size_t threads, AtEnd at_end) : max_threads_(threads), at_end_(at_end) {}

Executor::~Executor() {
    std::deque<Work> dropped;
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so that a thread about to sleep cannot miss it between its test and
        // its wait.
        closing_ = true;
        if (at_end_ == AtEnd::stop) {
            dropped.swap(queued_);
        }
    }
    if (at_end_ == AtEnd::stop) {
        stop_.request_stop();
    }
    wake_.notify_all();
    for (std::jthread& thread : threads_) {
        thread.join();
    }
}

void Executor::run(Work work) {
    {
        const std::lock_guard lock(mutex_);
        queued_.push_back(std::move(work));
        // No thread is free to take it.
        if (idle_ < queued_.size() && threads_.size() < max_threads_) {
            // A thread that was notified but has not woken yet still counts as idle, so idle_ is
            // compared with the queue's length, not with zero: one idle thread and two queued
            // pieces start another thread.
            threads_.emplace_back([this] { serve(); });
        }
    }
    wake_.notify_one();
}

void Executor::run(std::function<void()> work) {
    run([work = std::move(work)](std::stop_token) { work(); });
}

void Executor::drop_queued() {
    std::deque<Work> dropped;
    const std::lock_guard lock(mutex_);
    dropped.swap(queued_);
}

void Executor::serve() {
    const std::stop_token stop = stop_.get_token();
    for (;;) {
        Work work;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            wake_.wait(lock, [this] { return closing_ || !queued_.empty(); });
            --idle_;
            // The empty deque decides, not closing_: with `finish` the pieces left are still done,
            // and with `stop` the destructor has emptied it.
            if (queued_.empty()) {
                return;
            }
            work = std::move(queued_.front());
            queued_.pop_front();
        }
        work(stop);
    }
}

#include "executor.moc"
