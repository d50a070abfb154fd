// Several files converting at once, as the window sees them: each row with its own progress, one
// status line naming them, Cancel and Pause reaching them all, a row's own Skip reaching it alone,
// and the file for after a crash keeping every one of them. The engine is played by a stand-in
// that runs the first files of the list together and holds them until they are stopped, so that
// each step can be looked at; the window's menu is shown to reach the run's settings.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTest>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "gui/queue_model.h"
#include "gui/run_controller.h"
#include "gui_fixture.h"
#include "saved_sources.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Waits for `at_once` items in the list and takes them, reports each converting with progress of
// its own (the first a quarter done, the next half, …), and holds them until each has been stopped,
// alone or with the run; each is then reported stopped, in the order they were stopped.
class EncodesAtOnce {
  public:
    explicit EncodesAtOnce(std::size_t at_once) : at_once_(at_once) {}

    EngineThread::Runner runner() {
        return [this](vc::WorkList& list, const vc::RunChoices&, const vc::JobSettings& settings,
                      const vc::JobEvents& events, std::stop_token stop,
                      vc::RunControl* control) { run(list, settings, events, stop, control); };
    }
    // How many runs have begun, what the last one was given, and whether it is paused now.
    int runs() const {
        const std::lock_guard lock(mutex_);
        return runs_;
    }
    vc::JobSettings settings() const {
        const std::lock_guard lock(mutex_);
        return settings_;
    }
    bool paused() const {
        const std::lock_guard lock(mutex_);
        return control_ != nullptr && control_->paused();
    }

  private:
    struct Running {
        vc::WorkItem item;
        std::shared_ptr<vc::ItemStop> stop;
        bool reported = false;
    };

    void run(vc::WorkList& list, const vc::JobSettings& settings, const vc::JobEvents& events,
             const std::stop_token& stop, vc::RunControl* control) {
        {
            const std::lock_guard lock(mutex_);
            settings_ = settings;
            control_ = control;
            ++runs_;
        }
        // The run starts with the first item appended; the others follow it into the list.
        std::mutex mutex;
        std::condition_variable_any woken;
        list.set_on_append([&] {
            const std::lock_guard lock(mutex);
            woken.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            woken.wait(lock, stop, [&] { return list.size() >= at_once_; });
        }
        list.set_on_append({});
        std::vector<Running> running;
        while (running.size() < at_once_) {
            std::optional<vc::WorkItem> item = list.take();
            if (!item) {
                break;
            }
            running.push_back({*item, control->taken(item->id, stop)});
        }
        for (std::size_t i = 0; i < running.size(); ++i) {
            const vc::ItemId id = running[i].item.id;
            events.on_stage(id, vc::ItemStage::converting);
            events.on_encode_start(id, 10.0);
            events.on_encode_progress(id, {0.25 * static_cast<double>(i + 1),
                                           30.0 - static_cast<double>(i), std::nullopt});
        }
        std::condition_variable_any& stopped = woken;
        std::deque<std::stop_callback<std::function<void()>>> wakes;
        for (const Running& one : running) {
            wakes.emplace_back(one.stop->source.get_token(), std::function<void()>([&] {
                                   const std::lock_guard lock(mutex);
                                   stopped.notify_all();
                               }));
        }
        for (std::size_t left = running.size(); left > 0;) {
            std::unique_lock lock(mutex);
            stopped.wait(lock, [&] {
                return std::any_of(running.begin(), running.end(), [](const Running& one) {
                    return !one.reported && one.stop->source.stop_requested();
                });
            });
            for (Running& one : running) {
                if (one.reported || !one.stop->source.stop_requested()) {
                    continue;
                }
                one.reported = true;
                --left;
                vc::ItemOutcome outcome;
                outcome.id = one.item.id;
                outcome.item = one.item.item;
                outcome.cancelled = true;
                outcome.skipped = one.stop->alone;
                outcome.encoder_started = true;
                lock.unlock();
                events.on_item_finished(outcome.id, outcome);
                control->reported(outcome.id);
                lock.lock();
            }
        }
        const std::lock_guard lock(mutex_);
        control_ = nullptr;
    }

    const std::size_t at_once_;
    mutable std::mutex mutex_;
    vc::JobSettings settings_;
    vc::RunControl* control_ = nullptr;
    int runs_ = 0;
};

// What the probe finds in a ten-second clip.
vc::SourceInfo ten_seconds() {
    vc::SourceInfo source;
    source.video = nlohmann::json::parse(
        R"({"streams":[{"index":0,"codec_name":"h264","width":1920,"height":1080,
            "r_frame_rate":"25/1","duration":"10.0"}]})");
    source.duration = 10;
    return source;
}

class FilesAtOnceTest : public testing::Test {
  protected:
    const vc::test::TempDir dir;
    const std::string saved = dir / "interrupted-run.json";
    EncodesAtOnce engine{2};
    RunController run{saved};
    QueueModel model{run.rows()};
    std::vector<QString> statuses;
    QString caption;
    std::optional<RunOutcome> ended;
    vc::ItemId a = 0, b = 0, c = 0;

    FilesAtOnceTest() {
        run.run_with(engine.runner());
        QObject::connect(&run, &RunController::statusChanged,
                         [this](const QString& status) { statuses.push_back(status); });
        QObject::connect(&run, &RunController::progressChanged,
                         [this](double, const QString& shown) { caption = shown; });
        QObject::connect(&run, &RunController::allFinished,
                         [this](const RunOutcome& all) { ended = all; });
    }

    std::string source(const char* name) const { return dir / name; }
    QString state_of(vc::ItemId id) const {
        return model.index(model.index_of(id)).data(QueueModel::StateTextRole).toString();
    }
    bool saved_are(const std::vector<std::string>& sources) const {
        return QTest::qWaitFor([&] { return saved_sources(saved) == sources; }, 10000);
    }

    // Three rows of ten seconds each, and a run that converts the first two at once.
    void start_two() {
        a = run.add({source("a.mov"), false});
        b = run.add({source("b.mov"), false});
        c = run.add({source("c.mov"), false});
        vc::JobSettings settings;
        settings.output_dir = dir / "out";
        settings.files_at_once = 2;
        ASSERT_TRUE(run.begin(settings));
        run.line_up({a, b, c});
        for (const vc::ItemId id : {a, b, c}) {
            run.described(id, ten_seconds());
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return state_of(a) == "Converting 25 % — 0:30 left" &&
                       state_of(b) == "Converting 50 % — 0:29 left";
            },
            10000))
            << state_of(a).toStdString() << " / " << state_of(b).toStdString();
    }

    void wait_for_end() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, 10000));
    }
};

TEST_F(FilesAtOnceTest, EachRowShowsItsOwnProgressAndASkipStopsOnlyItsRow) {
    ASSERT_NO_FATAL_FAILURE(start_two());
    EXPECT_EQ(engine.settings().files_at_once, 2);
    EXPECT_EQ(state_of(c), "Waiting");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Converting 2 files: a.mov, b.mov");
    // A quarter of one and half of another of three equal files.
    EXPECT_TRUE(caption.startsWith("25 %")) << caption.toStdString();
    EXPECT_TRUE(caption.endsWith(" · 0 of 3 done")) << caption.toStdString();
    // Both running files, and the one waiting, come back after a crash.
    EXPECT_TRUE(saved_are({source("a.mov"), source("b.mov"), source("c.mov")}));

    ASSERT_TRUE(run.pause());
    EXPECT_TRUE(engine.paused());
    EXPECT_EQ(caption, "Paused");
    ASSERT_TRUE(run.resume());
    EXPECT_FALSE(engine.paused());

    ASSERT_TRUE(run.skip(b));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state_of(b) == "Skipped"; }, 10000));
    EXPECT_EQ(state_of(a), "Converting 25 % — 0:30 left");
    EXPECT_EQ(statuses.back(), "File 1 of 3: a.mov — Converting video...");
    EXPECT_TRUE(saved_are({source("a.mov"), source("c.mov")}));

    run.cancel();
    wait_for_end();
    EXPECT_TRUE(ended->cancelled);
    EXPECT_EQ(state_of(a), "Cancelled");
    EXPECT_EQ(state_of(c), "Waiting");
}

TEST_F(FilesAtOnceTest, CancelStopsEveryFileRunning) {
    ASSERT_NO_FATAL_FAILURE(start_two());
    run.cancel();
    wait_for_end();
    EXPECT_TRUE(ended->cancelled);
    ASSERT_EQ(ended->outcomes.size(), 2u);
    for (const vc::ItemOutcome& outcome : ended->outcomes) {
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_FALSE(outcome.skipped) << outcome.item.source;
    }
    EXPECT_EQ(state_of(a), "Cancelled");
    EXPECT_EQ(state_of(b), "Cancelled");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(saved); }, 10000));
}

// The menu's choice is the run's: "Automatic" lets the engine choose (0), a number is that many.
TEST_F(WindowTest, FilesAtOnceReachesTheRunsSettings) {
    EncodesAtOnce engine{1};
    gui->findChild<RunController*>()->run_with(engine.runner());
    const vc::test::TempDir out;
    dialogs->directories.push_back(QString::fromStdString(out.str()));
    gui->select_output_dir();
    int runs = 0;
    for (const auto& [text, count] : {std::pair{"3", 3}, std::pair{"Automatic", 0}}) {
        SCOPED_TRACE(text);
        ui->files_at_once_menu->setCurrentText(QString::fromUtf8(text));
        EXPECT_EQ(QSettings().value("files_at_once").toString(), text);
        ui->url_entry->setText("http://127.0.0.1:9/video");
        ui->convert_button->click();
        ++runs;
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine.runs() == runs; }, 10000));
        EXPECT_EQ(engine.settings().files_at_once, count);
        gui->cancel_conversion();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 10000));
    }
}

}  // namespace
