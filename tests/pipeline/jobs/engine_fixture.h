#pragma once

// The engine's tests' small fake stages: no tools, each test in milliseconds. A stage can be held
// until the test lets it go or the run is stopped, and everything a stage makes is counted until
// it is destroyed, so a test sees both what overlaps and what is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/event_log.h"
#include "pipeline/engine/engine.h"

namespace vc::engine_test {

using namespace std::chrono_literals;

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
inline bool wait_for_stop(const std::stop_token& stop) {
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

inline WorkItem file(ItemId id) {
    return {id, {"/videos/" + std::to_string(id) + ".mp4", false}, std::nullopt};
}
inline WorkItem address(ItemId id) {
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

}  // namespace vc::engine_test
