// The engine's scheduling with one encoder, on the fake stages of engine_fixture.h: what it
// prepares ahead, the order of its reports, stops, pauses and what a stage or a handler throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "pipeline/jobs/conversion_recipe.h"

namespace vc {
namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using test::ids_of;

TEST_F(Engine, PreparesOneItemAheadOfTheOneEncoderAndReportsInTheOrderTaken) {
    for (const auto& item : {address(0), address(1), file(2), address(3), address(4)}) {
        list_.append(item);
    }
    // 0 encodes until the download of 1 has run beside it.
    Latch prepared_1;
    // If the engine prepared items only between encodes, 0 would wait here for something that
    // cannot start until 0 has ended. The expectation thus proves that the two stages overlap.
    stages_.on(Stage::encode, 0, [&](const WorkItem&, std::stop_token) {
        EXPECT_TRUE(prepared_1.wait()) << "1 was not prepared while 0 encoded";
    });
    stages_.on(Stage::prepare, 1, [&](const WorkItem&, std::stop_token) { prepared_1.open(); });

    const auto outcomes = run();

    ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 2, 3, 4}));
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.result) << outcome.id << ": " << outcome.result.reason();
        EXPECT_TRUE(outcome.encoder_started);
        EXPECT_EQ(outcome.result->path, "out " + std::to_string(outcome.id));
    }
    EXPECT_EQ(stages_.most_encoding(), 1);
    // Never more than one item ahead: 2 is taken once 0 has left the encoder, and as 2 needs no
    // preparing, 3 (behind it) waits until the encoder has finished 1.
    EXPECT_LT(log_.at("taken 1"), log_.at("encoded 0"));
    EXPECT_GT(log_.at("taken 2"), log_.at("encoded 0"));
    EXPECT_GT(log_.at("taken 3"), log_.at("encoded 1"));
    EXPECT_GT(log_.at("taken 4"), log_.at("encoded 2"));
    for (ItemId id = 0; id < 5; ++id) {
        const std::string n = std::to_string(id);
        EXPECT_GT(log_.at("finished " + n + " ok"), log_.at("encoded " + n));
        if (id > 0) {
            EXPECT_GT(log_.at("finished " + n + " ok"),
                      log_.at("finished " + std::to_string(id - 1) + " ok"));
        }
    }
    EXPECT_TRUE(stages_.made().alive().empty());
}

TEST_F(Engine, AReportWaitsForTheItemTakenBeforeIt) {
    list_.append(file(0));
    list_.append(file(1));
    // 0's finish is still going when 1 has encoded.
    Latch encoded_1;
    // The encoder is free for 1 as soon as 0 goes on to its finish stage. 0's finish then waits
    // for this latch, which makes 1 ready to report first.
    open_on("encoded 1", encoded_1);
    stages_.on(Stage::finish, 0,
               [&](const WorkItem&, std::stop_token) { EXPECT_TRUE(encoded_1.wait()); });

    const auto outcomes = run();

    EXPECT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1}));
    // This check shows that the overlap took place, without which the next would prove little; the
    // next shows 1's report held back behind 0's. The log reads encoded 1, finished 0, finished 1.
    EXPECT_LT(log_.at("encoded 1"), log_.at("finished 0 ok"));
    EXPECT_LT(log_.at("finished 0 ok"), log_.at("finished 1 ok"));
}

TEST_F(Engine, RunsItemsAppendedWhileItRunsAndLeavesOutThoseRemovedBeforeTaken) {
    list_.append(file(0));
    // An address appended while 0 encodes is downloaded beside it, whether the preparer had
    // already found the list empty (and has to be woken) or not.
    Latch prepared_1;
    stages_.on(Stage::encode, 0, [&](const WorkItem&, std::stop_token) {
        list_.append(address(1));
        EXPECT_TRUE(prepared_1.wait()) << "the appended 1 was not prepared while 0 encoded";
        // 1 is prepared and holds the one place ahead while 0 is still encoding, so 2 cannot be
        // taken between its append and its removal.
        list_.append(file(2));
        list_.append(file(3));
        EXPECT_TRUE(list_.remove(2));
    });
    stages_.on(Stage::prepare, 1, [&](const WorkItem&, std::stop_token) { prepared_1.open(); });

    const auto outcomes = run();

    EXPECT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 3}));
    EXPECT_FALSE(log_.has("taken 2"));
    EXPECT_TRUE(list_.empty());
}

// A list held open (a watched folder) is waited on when empty: what arrives later is run, and the
// run ends when the list is closed, or at once on a stop while it waits.
TEST_F(Engine, WaitsOnAListHeldOpenUntilItIsClosedOrStopped) {
    // This comes before the run starts, as an empty list that is not held open would end the run
    // at once.
    list_.hold_open();
    Latch finished_0;
    Latch finished_1;
    events_ = log_.events([&](const std::string& line) {
        if (line == "finished 0 ok") {
            finished_0.open();
        } else if (line == "finished 1 ok") {
            finished_1.open();
        }
    });
    std::vector<ItemOutcome> outcomes;
    // The run fills `outcomes` on another thread, so it is read only after the join.
    std::thread runner([&] { outcomes = run(); });
    list_.append(file(0));
    // Waiting for 0's report leaves the list empty before 1 is appended, so the engine has to wait
    // on the open list and be woken.
    EXPECT_TRUE(finished_0.wait());
    list_.append(address(1));
    EXPECT_TRUE(finished_1.wait());
    list_.close();
    runner.join();
    EXPECT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1}));

    list_.hold_open();
    std::stop_source stop;
    std::thread stopped([&] { outcomes = run(stop.get_token()); });
    // The stop may come before the run has begun to wait or during the wait; either way no item
    // was taken. The assignment replaces the two outcomes of the first run, so an empty vector can
    // only come from the second.
    stop.request_stop();
    stopped.join();
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(Engine, AStopReachesEveryStageAndRemovesWhatEachMade) {
    // Whether the item read ahead is still preparing at the stop, or ready and waiting for the
    // encoder (which then never starts it).
    for (const bool prepare_held : {true, false}) {
        SCOPED_TRACE(prepare_held ? "preparing" : "prepared");
        // Each pass has its own stages and list, as callbacks and items left by the first would
        // change the second: item 3 is still in the list at the end.
        FakeStages stages;
        WorkList list;
        // At the stop 0 is in its finish stage, 1 encodes, 2 is the item ahead and 3 is still in
        // the list, so a single stop is tested against every stage.
        for (const auto& item : {file(0), file(1), address(2), address(3)}) {
            list.append(item);
        }
        Latch finishing_0;
        Latch encoding_1;
        Latch preparing_2;
        stages.on(Stage::finish, 0, [&](const WorkItem&, std::stop_token stop) {
            finishing_0.open();
            EXPECT_TRUE(wait_for_stop(stop));
        });
        stages.on(Stage::encode, 1, [&](const WorkItem&, std::stop_token stop) {
            encoding_1.open();
            EXPECT_TRUE(wait_for_stop(stop));
        });
        stages.on(Stage::prepare, 2, [&](const WorkItem&, std::stop_token stop) {
            preparing_2.open();
            // Without this wait the stage returns at once, and 2 goes on to wait, prepared, for
            // the encoder that 1 keeps busy.
            if (prepare_held) {
                EXPECT_TRUE(wait_for_stop(stop));
            }
        });
        std::stop_source stop;
        std::jthread stopper([&] {
            // The stop has to wait for all three latches, or an item might not have been taken yet
            // and would have no outcome.
            EXPECT_TRUE(finishing_0.wait() && encoding_1.wait() && preparing_2.wait());
            // The latch opens inside the prepare stage, so it does not show that the stage has
            // ended; the prepared work being alive does.
            if (!prepare_held) {
                // Until the engine holds what the prepare stage handed on.
                while (!stages.made().alive().contains("prepared 2") && !stop.stop_requested()) {
                    std::this_thread::yield();
                }
            }
            stop.request_stop();
        });

        const auto outcomes =
            run_engine(stages.recipe(), list, settings_, log_.events(), stop.get_token());

        // 2 has an outcome though it never reached the encoder: an item counts from the moment it
        // is taken. Only 3, which was never taken, stays in the list.
        ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 2}));
        for (const auto& outcome : outcomes) {
            EXPECT_TRUE(outcome.cancelled) << outcome.id;
            EXPECT_FALSE(outcome.result) << outcome.id;
        }
        EXPECT_EQ(list.ids(), std::vector<ItemId>{3});
        EXPECT_EQ(stages.made().alive(), std::multiset<std::string>{});
    }
}

TEST_F(Engine, WhatAStageThrowsIsOnlyItsItemsFailure) {
    for (const Stage stage : {Stage::prepare, Stage::encode, Stage::finish}) {
        SCOPED_TRACE(static_cast<int>(stage));
        FakeStages stages;
        WorkList list;
        // Addresses make the prepare stage run for each item, so the same three items serve all
        // three stages.
        for (const auto& item : {address(0), address(1), address(2)}) {
            list.append(item);
        }
        stages.on(stage, 1, [](const WorkItem&, std::stop_token) {
            throw std::runtime_error("disk on fire");
        });

        const auto outcomes = run_engine(stages.recipe(), list, settings_, {});

        ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 2}));
        EXPECT_TRUE(outcomes[0].result);
        EXPECT_TRUE(outcomes[2].result);
        EXPECT_EQ(outcomes[1].result.reason(), "disk on fire");
        EXPECT_EQ(outcomes[1].failure_text, "disk on fire");
        EXPECT_FALSE(outcomes[1].cancelled);
        // An item that fails in prepare never reaches the encoder, while a failure in finish comes
        // after it, so the flag is true for encode and finish.
        EXPECT_EQ(outcomes[1].encoder_started, stage != Stage::prepare);
        EXPECT_EQ(stages.made().alive(), std::multiset<std::string>{});
    }
}

TEST_F(Engine, WhatAHandlerThrowsEndsTheRunAndIsThrownAgain) {
    using Arm = std::function<void(JobEvents&, std::function<void()>)>;
    // Each entry sets one handler and leaves the others empty, so the calls counted below are all
    // of one kind. `t` is captured by value because the argument is gone once the arming function
    // returns.
    const std::vector<std::pair<std::string, Arm>> handlers = {
        {"on_taken", [](JobEvents& e, auto t) { e.on_taken = [t](ItemId) { t(); }; }},
        {"on_stage", [](JobEvents& e, auto t) { e.on_stage = [t](ItemId, ItemStage) { t(); }; }},
        {"on_encode_start",
         [](JobEvents& e, auto t) {
             e.on_encode_start = [t](ItemId, std::optional<double>) { t(); };
         }},
        {"on_encode_progress",
         [](JobEvents& e, auto t) {
             e.on_encode_progress = [t](ItemId, const EncodeProgress&) { t(); };
         }},
        {"on_encode_end", [](JobEvents& e, auto t) { e.on_encode_end = [t](ItemId) { t(); }; }},
        {"on_item_finished",
         [](JobEvents& e, auto t) {
             e.on_item_finished = [t](ItemId, const ItemOutcome&) { t(); };
         }},
    };
    for (const auto& [name, arm] : handlers) {
        SCOPED_TRACE(name);
        FakeStages stages;
        WorkList list;
        for (ItemId id = 0; id < 4; ++id) {
            list.append(address(id));
        }
        // The item after the first encodes until the stop, so the list cannot run dry first.
        stages.on(Stage::encode, 1,
                  [](const WorkItem&, std::stop_token stop) { EXPECT_TRUE(wait_for_stop(stop)); });
        std::atomic<int> calls = 0;
        JobEvents events;
        // The count goes up before the throw, so a second call made while the run winds down would
        // show in it.
        arm(events, [&] {
            ++calls;
            throw std::runtime_error("handler broke");
        });

        EXPECT_THROW(
            {
                try {
                    run_engine(stages.recipe(), list, settings_, events);
                } catch (const std::runtime_error& e) {
                    // The inner catch checks the text and throws again so that EXPECT_THROW can
                    // check the type.
                    EXPECT_STREQ(e.what(), "handler broke");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_EQ(calls, 1) << "a handler was called after one had thrown";
        // 1 does not leave the encoder before the stop and at most one item is taken ahead behind
        // it, so of the four items 3 has to be left.
        EXPECT_FALSE(list.empty()) << "the run went on";
        EXPECT_EQ(stages.made().alive(), std::multiset<std::string>{});
    }
}

TEST_F(Engine, ReportsEncodeProgressOnlyWhenItChanges) {
    list_.append(file(0));
    run();
    // A count of two would mean that a share already reported was reported again without a change.
    EXPECT_EQ(log_.count("encoding 0 50 %"), 1u);
    EXPECT_EQ(log_.count("encoding 0 100 %"), 1u);
    EXPECT_LT(log_.at("encode 0"), log_.at("encoding 0 50 %"));
    EXPECT_LT(log_.at("encoding 0 100 %"), log_.at("encoded 0"));
}

// The conversion's own rule: only a file probed before the run can wait in the list for the
// encoder; an address is downloaded and an unprobed file probed ahead of it.
TEST_F(Engine, AnItemStoppedAloneIsSkippedAndTheRunGoesOn) {
    // The stop reaches the item in whichever stage it is: preparing ahead of the encoder,
    // encoding, or being finished while the next one encodes.
    for (const Stage stage : {Stage::prepare, Stage::encode, Stage::finish}) {
        SCOPED_TRACE(static_cast<int>(stage));
        FakeStages stages;
        WorkList list;
        for (const auto& item : {address(0), address(1), address(2)}) {
            list.append(item);
        }
        RunControl control;
        stages.on(stage, 1, [&](const WorkItem& item, std::stop_token stop) {
            // The item is stopped from inside its own stage, so the stop lands in exactly that
            // stage without any timing. The token must already show it when stop_item returns.
            EXPECT_TRUE(control.stop_item(item.id));
            EXPECT_TRUE(stop.stop_requested());
        });
        test::EventLog log;

        const auto outcomes =
            run_engine(stages.recipe(), list, settings_, log.events(), {}, &control);

        ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 2}));
        for (const auto& outcome : outcomes) {
            // Only 1 is stopped; 0 before it and 2 behind it still end with a result. `cancelled`
            // and `skipped` go together here, while a stop of the whole run sets only the first.
            const bool stopped = outcome.id == 1;
            EXPECT_EQ(bool(outcome.result), !stopped) << outcome.id;
            EXPECT_EQ(outcome.cancelled, stopped) << outcome.id;
            EXPECT_EQ(outcome.skipped, stopped) << outcome.id;
        }
        EXPECT_TRUE(stages.made().alive().empty());
        // Reported, or never taken: nothing to stop.
        EXPECT_FALSE(control.stop_item(1));
        EXPECT_FALSE(control.stop_item(7));
    }
}

TEST_F(Engine, ARunStopIsNotASkip) {
    list_.append(file(0));
    RunControl control;
    std::stop_source stop;
    // The control is handed to the run but no item is stopped through it, so the stop is the run's
    // alone.
    stages_.on(Stage::encode, 0, [&](const WorkItem&, std::stop_token) { stop.request_stop(); });

    const auto outcomes =
        run_engine(stages_.recipe(), list_, settings_, events_, stop.get_token(), &control);

    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_TRUE(outcomes[0].cancelled);
    EXPECT_FALSE(outcomes[0].skipped);
}

TEST_F(Engine, APauseTakesNoNewItemUntilResumedOrStopped) {
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resumed" : "stopped");
        FakeStages stages;
        WorkList list;
        // 1 is a file and is not taken ahead of the encoder, and 2 waits behind it. Both are thus
        // still in the list when the encode of 0 pauses the run.
        for (const auto& item : {file(0), file(1), address(2)}) {
            list.append(item);
        }
        RunControl control;
        const PauseGate* handed = nullptr;
        Recipe recipe = stages.recipe();
        // Copied before the member is replaced, or the wrapper would call itself.
        const auto encode = recipe.encode;
        recipe.encode = [&](const WorkItem& item, std::unique_ptr<StageWork> prepared,
                            const JobSettings& settings, const EncodeReport& report,
                            std::stop_token stop) {
            handed = report.pause;
            // Pausing before the fake encode is called makes 0 finish under the pause, so the next
            // take is sure to meet it.
            if (item.id == 0) {
                control.pause();
            }
            return encode(item, std::move(prepared), settings, report, std::move(stop));
        };
        Latch finished_0;
        std::atomic<bool> taken_while_paused = false;
        test::EventLog log;
        JobEvents events = log.events([&](const std::string& line) {
            if (line == "finished 0 ok") {
                finished_0.open();
            }
        });
        events.on_taken = [&](ItemId) {
            taken_while_paused = taken_while_paused || control.paused();
        };
        std::stop_source stop;
        std::jthread user([&] {
            EXPECT_TRUE(finished_0.wait());
            EXPECT_EQ(list.ids(), (std::vector<ItemId>{1, 2}));
            if (resume) {
                control.resume();
            } else {
                // The run is not resumed in this pass, so the stop has to end the wait of the
                // pause by itself; 1 and 2 then stay in the list without outcomes.
                stop.request_stop();
            }
        });

        const auto outcomes =
            run_engine(recipe, list, settings_, events, stop.get_token(), &control);

        EXPECT_FALSE(taken_while_paused);
        EXPECT_EQ(handed, &control.gate());
        if (resume) {
            EXPECT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 2}));
            EXPECT_TRUE(list.empty());
        } else {
            EXPECT_EQ(ids_of(outcomes), (std::vector<ItemId>{0}));
            EXPECT_EQ(list.ids(), (std::vector<ItemId>{1, 2}));
        }
        EXPECT_TRUE(stages.made().alive().empty());
    }
}

TEST(ConversionRecipe, PreparesAddressesAndFilesNotProbedYet) {
    const Recipe recipe = conversion_recipe({}, false);
    EXPECT_TRUE(recipe.needs_preparing(address(0)));
    EXPECT_TRUE(recipe.needs_preparing(file(1)));
    WorkItem probed = file(2);
    // An empty SourceInfo is enough: the rule asks whether the probe's result is there, not what
    // it holds.
    probed.source_info = SourceInfo{};
    EXPECT_FALSE(recipe.needs_preparing(probed));
}

}  // namespace
}  // namespace vc
