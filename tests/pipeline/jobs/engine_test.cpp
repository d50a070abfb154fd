// The engine's scheduling with small fake stages: no tools, each test in milliseconds. A stage can
// be held until the test lets it go or the run is stopped, and everything a stage makes is
// counted until it is destroyed, so a test sees both what overlaps and what is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/event_log.h"
#include "pipeline/engine/engine.h"
#include "pipeline/jobs/conversion_recipe.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using test::ids_of;

// Opens once; waiting for it gives up after a generous while, so that a fault fails the test
// instead of hanging it.
class Latch {
  public:
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool wait() { return wait_for(20s); }
    bool wait_for(std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, most, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Holds a stage until the run is stopped; false when the stop never came.
bool wait_for_stop(const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, 20s, [] { return false; });
    return stop.stop_requested();
}

// What the fake stages have made and not yet destroyed.
class Made {
  public:
    void add(const std::string& name) {
        const std::lock_guard lock(mutex_);
        alive_.insert(name);
    }
    void remove(const std::string& name) {
        const std::lock_guard lock(mutex_);
        alive_.erase(alive_.find(name));
    }
    std::multiset<std::string> alive() const {
        const std::lock_guard lock(mutex_);
        return alive_;
    }

  private:
    mutable std::mutex mutex_;
    std::multiset<std::string> alive_;
};

// A stage's product ("download 2", "partial 1"), counted while it lives.
class Thing : public StageWork {
  public:
    Thing(Made& made, std::string name) : made_(made), name_(std::move(name)) { made_.add(name_); }
    ~Thing() override { made_.remove(name_); }

  private:
    Made& made_;
    std::string name_;
};

enum class Stage { prepare, encode, finish };

// Stages that make a Thing each, report some progress, and call the test's hook for the item in
// the middle: the hook may hold the stage, throw, or change the list. An address needs preparing,
// a file does not. Each stage ends with a failure when it finds the run stopped.
class FakeStages {
  public:
    using Hook = std::function<void(const WorkItem& item, std::stop_token stop)>;

    void on(Stage stage, ItemId id, Hook hook) { hooks_[{stage, id}] = std::move(hook); }

    Recipe recipe() {
        Recipe recipe;
        recipe.needs_preparing = [](const WorkItem& item) { return item.item.is_address; };
        recipe.prepare = [this](const WorkItem& item, const JobSettings&,
                                const PrepareReport& report, std::stop_token stop) -> StageResult {
            report.stage(ItemStage::downloading);
            const Thing download(made_, "download " + std::to_string(item.id));
            call(Stage::prepare, item, stop);
            if (stop.stop_requested()) {
                return StageFailure{"stopped", "stopped"};
            }
            return std::unique_ptr<StageWork>(
                std::make_unique<Thing>(made_, "prepared " + std::to_string(item.id)));
        };
        recipe.encode = [this](const WorkItem& item, std::unique_ptr<StageWork> prepared,
                               const JobSettings&, const EncodeReport& report,
                               std::stop_token stop) -> StageResult {
            EXPECT_EQ(prepared != nullptr, item.item.is_address) << item.id;
            const Encoding encoding(*this);
            report.started(10.0);
            const Thing partial(made_, "partial " + std::to_string(item.id));
            call(Stage::encode, item, stop);
            if (report.progress) {
                for (const double fraction : {0.5, 0.5, 1.0}) {
                    report.progress({fraction, std::nullopt, 2.0});
                }
            }
            if (stop.stop_requested()) {
                return StageFailure{"stopped", "stopped"};
            }
            return std::unique_ptr<StageWork>(
                std::make_unique<Thing>(made_, "encoded " + std::to_string(item.id)));
        };
        recipe.finish = [this](const WorkItem& item, std::unique_ptr<StageWork> encoded,
                               std::stop_token stop) -> FinishResult {
            EXPECT_NE(encoded, nullptr);
            call(Stage::finish, item, stop);
            if (stop.stop_requested()) {
                return {Failure{"stopped"}, "stopped"};
            }
            return {ConvertedFile{"out " + std::to_string(item.id), {}, {}, {}}, ""};
        };
        return recipe;
    }

    const Made& made() const { return made_; }
    int most_encoding() const { return most_encoding_; }

  private:
    // Counts the encodes under way for as long as it lives.
    struct Encoding {
        explicit Encoding(FakeStages& stages) : stages_(stages) {
            const int now = ++stages_.encoding_;
            int most = stages_.most_encoding_;
            while (now > most && !stages_.most_encoding_.compare_exchange_weak(most, now)) {
            }
        }
        ~Encoding() { --stages_.encoding_; }
        FakeStages& stages_;
    };

    void call(Stage stage, const WorkItem& item, const std::stop_token& stop) {
        const auto hook = hooks_.find({stage, item.id});
        if (hook != hooks_.end()) {
            hook->second(item, stop);
        }
    }

    std::map<std::pair<Stage, ItemId>, Hook> hooks_;
    Made made_;
    std::atomic<int> encoding_{0};
    std::atomic<int> most_encoding_{0};
};

WorkItem file(ItemId id) {
    return {id, {"/videos/" + std::to_string(id) + ".mp4", false}, std::nullopt};
}
WorkItem address(ItemId id) {
    return {id, {"https://example.org/" + std::to_string(id), true}, std::nullopt};
}

class Engine : public testing::Test {
  protected:
    std::vector<ItemOutcome> run(std::stop_token stop = {}) {
        return run_engine(stages_.recipe(), list_, settings_, events_, stop);
    }
    // Opens `latch` when the log gets `line`.
    void open_on(const std::string& line, Latch& latch) {
        events_ = log_.events([line, &latch](const std::string& got) {
            if (got == line) {
                latch.open();
            }
        });
    }

    FakeStages stages_;
    WorkList list_;
    JobSettings settings_;
    test::EventLog log_;
    JobEvents events_ = log_.events();
};

TEST_F(Engine, PreparesOneItemAheadOfTheOneEncoderAndReportsInTheOrderTaken) {
    for (const auto& item : {address(0), address(1), file(2), address(3), address(4)}) {
        list_.append(item);
    }
    // 0 encodes until the download of 1 has run beside it.
    Latch prepared_1;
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
    open_on("encoded 1", encoded_1);
    stages_.on(Stage::finish, 0,
               [&](const WorkItem&, std::stop_token) { EXPECT_TRUE(encoded_1.wait()); });

    const auto outcomes = run();

    EXPECT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1}));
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
    std::thread runner([&] { outcomes = run(); });
    list_.append(file(0));
    EXPECT_TRUE(finished_0.wait());
    list_.append(address(1));
    EXPECT_TRUE(finished_1.wait());
    list_.close();
    runner.join();
    EXPECT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1}));

    list_.hold_open();
    std::stop_source stop;
    std::thread stopped([&] { outcomes = run(stop.get_token()); });
    stop.request_stop();
    stopped.join();
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(Engine, AStopReachesEveryStageAndRemovesWhatEachMade) {
    // Whether the item read ahead is still preparing at the stop, or ready and waiting for the
    // encoder (which then never starts it).
    for (const bool prepare_held : {true, false}) {
        SCOPED_TRACE(prepare_held ? "preparing" : "prepared");
        FakeStages stages;
        WorkList list;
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
            if (prepare_held) {
                EXPECT_TRUE(wait_for_stop(stop));
            }
        });
        std::stop_source stop;
        std::jthread stopper([&] {
            EXPECT_TRUE(finishing_0.wait() && encoding_1.wait() && preparing_2.wait());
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
        EXPECT_EQ(outcomes[1].encoder_started, stage != Stage::prepare);
        EXPECT_EQ(stages.made().alive(), std::multiset<std::string>{});
    }
}

TEST_F(Engine, WhatAHandlerThrowsEndsTheRunAndIsThrownAgain) {
    using Arm = std::function<void(JobEvents&, std::function<void()>)>;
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
        arm(events, [&] {
            ++calls;
            throw std::runtime_error("handler broke");
        });

        EXPECT_THROW(
            {
                try {
                    run_engine(stages.recipe(), list, settings_, events);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "handler broke");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_EQ(calls, 1) << "a handler was called after one had thrown";
        EXPECT_FALSE(list.empty()) << "the run went on";
        EXPECT_EQ(stages.made().alive(), std::multiset<std::string>{});
    }
}

TEST_F(Engine, ReportsEncodeProgressOnlyWhenItChanges) {
    list_.append(file(0));
    run();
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
            EXPECT_TRUE(control.stop_item(item.id));
            EXPECT_TRUE(stop.stop_requested());
        });
        test::EventLog log;

        const auto outcomes =
            run_engine(stages.recipe(), list, settings_, log.events(), {}, &control);

        ASSERT_EQ(ids_of(outcomes), (std::vector<ItemId>{0, 1, 2}));
        for (const auto& outcome : outcomes) {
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
        for (const auto& item : {file(0), file(1), address(2)}) {
            list.append(item);
        }
        RunControl control;
        const PauseGate* handed = nullptr;
        Recipe recipe = stages.recipe();
        const auto encode = recipe.encode;
        recipe.encode = [&](const WorkItem& item, std::unique_ptr<StageWork> prepared,
                            const JobSettings& settings, const EncodeReport& report,
                            std::stop_token stop) {
            handed = report.pause;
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

// Several encodes at once: `settings.files_at_once` encoder threads.
class SeveralAtOnce : public Engine {
  protected:
    void SetUp() override { settings_.files_at_once = 3; }

    // Holds the encodes of `ids` until all of them run at once, and then until `release` opens
    // (or the item is stopped).
    void hold_together(const std::vector<ItemId>& ids, Latch* release = nullptr) {
        for (const ItemId id : ids) {
            stages_.on(Stage::encode, id,
                       [this, n = ids.size(), release](const WorkItem&, std::stop_token stop) {
                           {
                               std::unique_lock lock(together_mutex_);
                               ++together_;
                               together_changed_.notify_all();
                               EXPECT_TRUE(together_changed_.wait_for(lock, stop, 20s, [&] {
                                   return together_ >= n;
                               })) << "the encodes did not all run at once";
                           }
                           if (release != nullptr) {
                               std::mutex mutex;
                               std::condition_variable_any never;
                               std::unique_lock lock(mutex);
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
    stages_.on(Stage::encode, 0,
               [&](const WorkItem&, std::stop_token) { EXPECT_TRUE(reported_1.wait()); });
    std::jthread user([&] {
        wait_together(2);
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
        list_.append(file(id));
    }
    RunControl control;
    std::mutex mutex;
    std::set<const PauseGate*> handed;
    Recipe recipe = stages_.recipe();
    const auto encode = recipe.encode;
    recipe.encode = [&](const WorkItem& item, std::unique_ptr<StageWork> prepared,
                        const JobSettings& settings, const EncodeReport& report,
                        std::stop_token stop) {
        {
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
    events.on_item_finished = [&](ItemId, const ItemOutcome&) { ++calls; };

    EXPECT_THROW(run_engine(stages_.recipe(), list_, settings_, events), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(list_.empty());
    EXPECT_TRUE(stages_.made().alive().empty());
}

TEST(ConversionRecipe, PreparesAddressesAndFilesNotProbedYet) {
    const Recipe recipe = conversion_recipe({}, false);
    EXPECT_TRUE(recipe.needs_preparing(address(0)));
    EXPECT_TRUE(recipe.needs_preparing(file(1)));
    WorkItem probed = file(2);
    probed.source_info = SourceInfo{};
    EXPECT_FALSE(recipe.needs_preparing(probed));
}

}  // namespace
}  // namespace vc
