// The window's way off the event thread and back: where results arrive, what a context's end
// drops, and how many pieces of work run at once.
#include "gui/executor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

// A gate that work waits at until the test opens it.
class Gate {
  public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it has seen it open.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(ExecutorTest, TheResultReachesTheCallbackOnTheContextsThread) {
    Executor executor(2, Executor::AtEnd::stop);
    QObject context;
    const std::thread::id event_thread = std::this_thread::get_id();
    std::optional<std::thread::id> worked_on;
    std::optional<std::string> got;
    std::thread::id called_on;
    run_then_callback(
        executor, &context,
        [&] {
            worked_on = std::this_thread::get_id();
            return std::string("answer");
        },
        [&](const std::string& answer) {
            got = answer;
            called_on = std::this_thread::get_id();
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 10000));
    EXPECT_EQ(*got, "answer");
    EXPECT_EQ(called_on, event_thread);
    EXPECT_NE(*worked_on, event_thread);
}

// Whether the context goes while the work runs or once its answer waits for the event thread,
// the callback is never called and nothing it holds leaks.
TEST(ExecutorTest, NoCallbackReachesAContextThatIsGone) {
    for (const bool answer_queued : {false, true}) {
        SCOPED_TRACE(answer_queued ? "answer queued" : "work running");
        auto executor = std::make_unique<Executor>(1, Executor::AtEnd::finish);
        auto* context = new QObject;
        Gate gate;
        bool called = false;
        const auto held = std::make_shared<int>(0);
        run_then_callback(
            *executor, context,
            [&gate] {
                gate.wait();
                return 1;
            },
            [&called, held](int) { called = true; });
        if (answer_queued) {
            gate.open();
            executor.reset();  // the answer is posted by now
            delete context;
        } else {
            delete context;
            gate.open();
            executor.reset();
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(called);
        EXPECT_EQ(held.use_count(), 1) << "the dropped callback is destroyed";
    }
}

// A handle kept past its context (as the engine's reports keep theirs) drops what it is handed.
TEST(ExecutorTest, CallsHandedOverAfterTheContextWentAreDropped) {
    auto* context = new QObject;
    const ContextCalls calls = ContextCalls::of(context);
    delete context;
    bool called = false;
    const auto held = std::make_shared<int>(0);
    calls.post([&called, held] { called = true; });
    EXPECT_EQ(held.use_count(), 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// A serial executor does its work one piece at a time in order, also what is still queued when
// it goes, and the answers come back in the same order.
TEST(ExecutorTest, ASerialExecutorKeepsTheOrderAndFinishesWhatIsQueued) {
    QObject context;
    std::vector<int> done;
    std::vector<int> answers;
    {
        Executor serial(1, Executor::AtEnd::finish);
        Gate gate;
        serial.run([&gate] { gate.wait(); });
        for (int i = 0; i < 50; ++i) {
            run_then_callback(
                serial, &context,
                [&done, i] {
                    done.push_back(i);
                    return i;
                },
                [&answers](int i) { answers.push_back(i); });
        }
        gate.open();
    }
    std::vector<int> in_order(50);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(done, in_order);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 50; }, 10000));
    EXPECT_EQ(answers, in_order);
}

// However much waits, no more pieces than the bound run at once, and as many as the bound do: each
// piece holds until the test lets one go, which it does each time every place is taken.
TEST(ExecutorTest, ABoundedPoolNeverRunsMoreThanItsBound) {
    constexpr int pieces = 8;
    for (const int bound : {1, 2, 3}) {
        SCOPED_TRACE(bound);
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        int most = 0;
        int let_go = 0;
        int finished = 0;
        {
            Executor pool(static_cast<std::size_t>(bound), Executor::AtEnd::stop);
            for (int i = 0; i < pieces; ++i) {
                pool.run([&] {
                    std::unique_lock lock(mutex);
                    most = std::max(most, ++running);
                    changed.notify_all();
                    changed.wait(lock, [&] { return let_go > 0; });
                    --let_go;
                    --running;
                    ++finished;
                    changed.notify_all();
                });
            }
            std::unique_lock lock(mutex);
            for (int left = pieces; left > 0; --left) {
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                             [&] { return running >= std::min(bound, left); }));
                ++let_go;
                changed.notify_all();
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                             [&] { return finished == pieces - left + 1; }));
            }
        }
        EXPECT_EQ(most, bound);
    }
}

// Going, a stopping executor stops the work that runs, never starts what is queued and hands back
// nothing; drop_queued() forgets what has not started and lets the running piece finish.
TEST(ExecutorTest, StoppedAndDroppedWorkEndsWithoutAnswers) {
    QObject context;
    bool answered = false;
    bool queued_ran = false;
    bool stopped = false;
    {
        Executor executor(1, Executor::AtEnd::stop);
        Gate started;
        run_then_callback(
            executor, &context,
            [&](std::stop_token stop) {
                started.open();
                std::mutex mutex;
                std::condition_variable_any wake;
                std::unique_lock lock(mutex);
                stopped = wake.wait(lock, stop, [] { return false; }) == false;
                return 0;
            },
            [&](int) { answered = true; });
        executor.run([&] { queued_ran = true; });
        started.wait();
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(answered);

    Executor executor(1, Executor::AtEnd::finish);
    Gate first_started;
    Gate gate;
    bool first_done = false;
    bool dropped_ran = false;
    executor.run([&] {
        first_started.open();
        gate.wait();
        first_done = true;
    });
    executor.run([&] { dropped_ran = true; });
    first_started.wait();
    executor.drop_queued();
    gate.open();
    bool next_answered = false;
    run_then_callback(
        executor, &context, [] {}, [&] { next_answered = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return next_answered; }, 10000));
    EXPECT_TRUE(first_done);
    EXPECT_FALSE(dropped_ran);
}

}  // namespace
