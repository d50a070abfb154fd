// The engine's scheduling with several encodes at once, on the fake stages of engine_fixture.h.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace vc {
namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using test::ids_of;

// Several encodes at once: `settings.files_at_once` encoder threads.
class SeveralAtOnce : public Engine {
  protected:
    // The tests below rest on this three: 0, 1 and 2 fill the encoders and 3 is the first item
    // behind them.
    void SetUp() override { settings_.files_at_once = 3; }

    // Holds the encodes of `ids` until all of them run at once, and then until `release` opens
    // (or the item is stopped).
    void hold_together(const std::vector<ItemId>& ids, Latch* release = nullptr) {
        // Each callback keeps its own copy of the count but only a pointer to `release`, so the
        // latch has to outlive the run. With {0, 1, 2} the first two callbacks wait at counts 1
        // and 2; the third brings the count to 3 and lets all three go on.
        for (const ItemId id : ids) {
            stages_.on(Stage::encode, id,
                       [this, n = ids.size(), release](const WorkItem&, std::stop_token stop) {
                           {
                               // The scope gives the lock back before the wait for `release`, so
                               // that the other held encodes and wait_together can still take it.
                               std::unique_lock lock(together_mutex_);
                               ++together_;
                               together_changed_.notify_all();
                               // The wait gives back the predicate's value, so a stop or 20
                               // seconds without the full number fails the test here instead of
                               // hanging it.
                               EXPECT_TRUE(together_changed_.wait_for(lock, stop, 20s, [&] {
                                   return together_ >= n;
                               })) << "the encodes did not all run at once";
                           }
                           if (release != nullptr) {
                               std::mutex mutex;
                               std::condition_variable_any never;
                               std::unique_lock lock(mutex);
                               // The predicate never holds, so each turn ends after 1 ms or at
                               // once on a stop, and the loop looks at the latch again. The local
                               // mutex guards nothing; the wait needs a lock.
                               while (!stop.stop_requested() && !release_opened(*release)) {
                                   never.wait_for(lock, stop, 1ms, [] { return false; });
                               }
                           }
                       });
        }
    }
    static bool release_opened(Latch& latch) { return latch.wait_for(0s); }
    // Until `n` of the held encodes run.
    void wait_together(std::size_t n) {
        std::unique_lock lock(together_mutex_);
        EXPECT_TRUE(together_changed_.wait_for(lock, 20s, [&] { return together_ >= n; }));
    }

    std::mutex together_mutex_;
    std::condition_variable_any together_changed_;
    // Guarded by together_mutex_. It only goes up, so an encode that has ended still counts and
    // wait_together cannot miss the moment when enough of them ran.
    std::size_t together_ = 0;
};

TEST_F(SeveralAtOnce, RunsAsManyEncodesAsAskedAndNeverMore) {
    for (ItemId id = 0; id < 8; ++id) {
        list_.append(id % 2 == 0 ? file(id) : address(id));
    }
    hold_together({0, 1, 2});

    const auto outcomes = run();

    EXPECT_EQ(stages_.most_encoding(), 3);
    ASSERT_EQ(outcomes.size(), 8U);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.result) << outcome.id << ": " << outcome.result.reason();
    }
    EXPECT_TRUE(stages_.made().alive().empty());
}

TEST_F(SeveralAtOnce, PreparesOneItemAheadOfTheBusyEncoders) {
    for (ItemId id = 0; id < 7; ++id) {
        list_.append(address(id));
    }
    Latch release;
    hold_together({0, 1, 2}, &release);
    std::jthread user([&] {
        // With every encoder busy, one item is prepared ahead and the rest wait in the list.
        while (!stages_.made().alive().contains("prepared 3")) {
            std::this_thread::yield();
        }
        // Of seven items three encode and 3 is prepared, which leaves 4, 5 and 6. The list has to
        // be read before the release, as freed encoders would let more items be taken.
        EXPECT_EQ(list_.ids(), (std::vector<ItemId>{4, 5, 6}));
        release.open();
    });

    const auto outcomes = run();

    EXPECT_EQ(outcomes.size(), 7U);
    EXPECT_TRUE(list_.empty());
}

TEST_F(SeveralAtOnce, ReportsItemsInTheOrderTheyEndAndStopsOneAlone) {
    for (ItemId id = 0; id < 3; ++id) {
        list_.append(file(id));
    }
    RunControl control;
    Latch release;
    hold_together({1, 2}, &release);
    // 2 is stopped alone while all three encode, then 1 ends; 0 ends last.
    Latch reported_2;
    Latch reported_1;
    events_ = log_.events([&](const std::string& line) {
        if (line == "finished 2 cancelled") {
            reported_2.open();
        } else if (line == "finished 1 ok") {
            reported_1.open();
        }
    });
    // 0 is first in the list but cannot end until 1 has been reported, so an engine that kept its
    // reports in list order would never open this latch.
    stages_.on(Stage::encode, 0,
               [&](const WorkItem&, std::stop_token) { EXPECT_TRUE(reported_1.wait()); });
    std::jthread user([&] {
        wait_together(2);
        // Only the callbacks of 1 and 2 raise the count behind wait_together; that 0 encodes too
        // is seen from the peak.
        while (stages_.most_encoding() < 3) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(control.stop_item(2));
        EXPECT_TRUE(reported_2.wait());
        release.open();
    });

    const auto outcomes = run_engine(stages_.recipe(), list_, settings_, events_, {}, &control);

    ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{2, 1, 0}));
    EXPECT_TRUE(outcomes[0].skipped);
    EXPECT_TRUE(outcomes[1].result);
    EXPECT_TRUE(outcomes[2].result);
    EXPECT_TRUE(stages_.made().alive().empty());
}

TEST_F(SeveralAtOnce, APauseHoldsEveryEncoderAndTakesNoNewItem) {
    for (ItemId id = 0; id < 5; ++id) {
        // Files need no preparing, so 3 and 4 stay in the list while the encoders are busy. An
        // address as 3 would be taken ahead before the pause, and the list check below would fail.
        list_.append(file(id));
    }
    RunControl control;
    std::mutex mutex;
    std::set<const PauseGate*> handed;
    Recipe recipe = stages_.recipe();
    // Copied before the member is replaced: a wrapper that called recipe.encode would call itself.
    const auto encode = recipe.encode;
    recipe.encode = [&](const WorkItem& item, std::unique_ptr<StageWork> prepared,
                        const JobSettings& settings, const EncodeReport& report,
                        std::stop_token stop) {
        {
            // The encoder threads can come here at once, and a std::set may not be changed by
            // several threads together.
            const std::lock_guard lock(mutex);
            handed.insert(report.pause);
        }
        return encode(item, std::move(prepared), settings, report, std::move(stop));
    };
    Latch release;
    hold_together({0, 1, 2}, &release);
    std::atomic<bool> taken_while_paused = false;
    events_.on_taken = [&](ItemId) { taken_while_paused = taken_while_paused || control.paused(); };
    std::jthread user([&] {
        wait_together(3);
        control.pause();
        release.open();
        // The three end while paused; nothing else is taken until the resume.
        while (log_.count("finished 0 ok") + log_.count("finished 1 ok") +
                   log_.count("finished 2 ok") <
               3) {
            std::this_thread::yield();
        }
        EXPECT_EQ(list_.ids(), (std::vector<ItemId>{3, 4}));
        control.resume();
    });

    const auto outcomes = run_engine(recipe, list_, settings_, events_, {}, &control);

    EXPECT_EQ(outcomes.size(), 5U);
    EXPECT_FALSE(taken_while_paused);
    EXPECT_EQ(handed, (std::set<const PauseGate*>{&control.gate()}));
}

TEST_F(SeveralAtOnce, AStopEndsEveryEncodeAndLeavesNothing) {
    for (ItemId id = 0; id < 6; ++id) {
        list_.append(address(id));
    }
    Latch never;
    // Nothing opens this latch, so only the stop ends the three encodes.
    hold_together({0, 1, 2}, &never);
    std::stop_source stop;
    std::jthread user([&] {
        wait_together(3);
        while (!stages_.made().alive().contains("prepared 3")) {
            std::this_thread::yield();
        }
        stop.request_stop();
    });

    const auto outcomes = run(stop.get_token());

    // The stop comes with 0, 1 and 2 encoding and 3 prepared, so those four have outcomes; 4 and 5
    // were never taken and have none.
    ASSERT_EQ(outcomes.size(), 4U);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.cancelled) << outcome.id;
        EXPECT_FALSE(outcome.skipped) << outcome.id;
    }
    EXPECT_EQ(list_.ids(), (std::vector<ItemId>{4, 5}));
    EXPECT_TRUE(stages_.made().alive().empty());
}

TEST_F(SeveralAtOnce, WhatAHandlerThrowsEndsEveryEncode) {
    for (ItemId id = 0; id < 6; ++id) {
        list_.append(file(id));
    }
    // Two encode until the stop; the third start's report throws.
    stages_.on(Stage::encode, 0,
               [](const WorkItem&, std::stop_token stop) { EXPECT_TRUE(wait_for_stop(stop)); });
    stages_.on(Stage::encode, 1,
               [](const WorkItem&, std::stop_token stop) { EXPECT_TRUE(wait_for_stop(stop)); });
    std::atomic<int> calls = 0;
    JobEvents events;
    events.on_encode_start = [&](ItemId id, std::optional<double>) {
        if (id == 2) {
            ++calls;
            throw std::runtime_error("handler broke");
        }
    };
    // 0 and 1 cannot end before the stop, so a report counted here would come after the throw; the
    // total of 1 shows that there was none.
    events.on_item_finished = [&](ItemId, const ItemOutcome&) { ++calls; };

    EXPECT_THROW(run_engine(stages_.recipe(), list_, settings_, events), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(list_.empty());
    EXPECT_TRUE(stages_.made().alive().empty());
}

}  // namespace
}  // namespace vc
