#pragma once

#include <QObject>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The window's one way to run work off the event thread and come back to it: an Executor runs the
// work, and run_then_callback() hands its result to a callback on a context object's thread,
// unless the context is gone by then. The hand-overs go through queues of our own, guarded by
// std::mutex, and the event thread is woken through an eventfd that it watches: no data of ours
// crosses threads through Qt, so ThreadSanitizer sees every hand-over.

struct ContextCallQueue;

// Calls that any thread hands to the thread of a context object (the event thread), made there in
// the order they were handed over. Calls handed over once the context is gone, or still queued
// when it goes, are dropped; a handle may outlive its context.
class ContextCalls {
  public:
    // The calls of `context`, made on its thread; on the context's thread only.
    static ContextCalls of(QObject* context);

    // Queues `call` and returns at once; any thread.
    void post(std::function<void()> call) const;

  private:
    explicit ContextCalls(std::shared_ptr<ContextCallQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<ContextCallQueue> queue_;
};

// Threads that run work handed in, at most `threads` pieces at once, each started after those
// handed in before it (with one thread, one at a time in order). Threads are started as the work
// needs them. Each piece is handed the executor's stop token, which it passes to the tools it runs.
class Executor {
  public:
    using Work = std::function<void(std::stop_token stop)>;
    // What destroying the executor does with the work handed in.
    enum class AtEnd {
        // Forgets the work not started, requests the stop of that running (its tools end) and
        // waits for it.
        stop,
        // Waits until every piece handed in is done; the stop is never requested.
        finish,
    };

    Executor(std::size_t threads, AtEnd at_end);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues `work` and returns at once; any thread.
    void run(Work work);
    void run(std::function<void()> work);
    // Forgets the work not started yet; that running goes on.
    void drop_queued();

  private:
    void serve();

    const std::size_t max_threads_;
    const AtEnd at_end_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queued_;
    // Threads waiting for work.
    std::size_t idle_ = 0;
    bool closing_ = false;
    std::stop_source stop_;
    // Last, so that the threads are joined before the queue they read goes.
    std::vector<std::jthread> threads_;
};

// Runs `work` on `executor` (called with the executor's stop token, or with nothing), then
// `callback` with what it returned on `context`'s thread. The callback is dropped when the context
// is gone by then, or when the executor's stop was requested (the work's answer is then not to be
// trusted: its tools were stopped). Called on the context's thread.
template <typename Work, typename Callback>
void run_then_callback(Executor& executor, QObject* context, Work work, Callback callback) {
    executor.run([calls = ContextCalls::of(context), work = std::move(work),
                  callback = std::move(callback)](std::stop_token stop) mutable {
        const auto run_work = [&] {
            if constexpr (std::invocable<Work&, std::stop_token>) {
                return work(stop);
            } else {
                return work();
            }
        };
        if constexpr (std::is_void_v<decltype(run_work())>) {
            run_work();
            if (!stop.stop_requested()) {
                calls.post(std::move(callback));
            }
        } else {
            auto result = run_work();
            if (!stop.stop_requested()) {
                calls.post([callback = std::move(callback), result = std::move(result)]() mutable {
                    callback(std::move(result));
                });
            }
        }
    });
}
