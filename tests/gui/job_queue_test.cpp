// Runs of several items: through the run's own face without a window, where a failure or a Cancel
// meets the items after it and a download reads ahead of an encode, and through the window, where
// the bar, the status line and the boxes speak for the whole run.
#include <unistd.h>

#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/queue_model.h"
#include "gui/run_controller.h"
#include "gui_fixture.h"
#include "http_server.h"
#include "job_fixture.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Box = FakeDialogs::Box;
using job_test::JobTest;

// The run through its own face, without a window.
class RunControllerTest : public testing::Test {
  protected:
    vc::test::ScopedWorkingDir cwd;
    std::string out = cwd.dir() / "out";
    RunController queue{cwd.dir() / "interrupted-run.json"};
    std::vector<QString> statuses;
    std::vector<double> fractions;
    std::vector<vc::ItemOutcome> finished;
    std::optional<RunOutcome> ended;

    RunControllerTest() {
        fs::create_directory(out);
        QObject::connect(&queue, &RunController::statusChanged,
                         [this](const QString& status) { statuses.push_back(status); });
        QObject::connect(
            &queue, &RunController::progressChanged,
            [this](double fraction, const QString&) { fractions.push_back(fraction); });
        QObject::connect(
            &queue, &RunController::itemFinished,
            [this](vc::ItemId, const vc::ItemOutcome& outcome) { finished.push_back(outcome); });
        QObject::connect(&queue, &RunController::allFinished,
                         [this](const RunOutcome& all) { ended = all; });
    }

    bool start(const std::vector<std::string>& files) {
        std::vector<vc::JobItem> items;
        for (const auto& file : files) {
            items.push_back({file, false});
        }
        vc::JobSettings settings;
        settings.output_dir = out;
        return queue.start(std::move(items), std::move(settings));
    }
};

TEST_F(RunControllerTest, ItemsRunInTurnAndAFailureDoesNotStopTheRest) {
    const std::string first = cwd.dir() / "first.mp4";
    const std::string notes = cwd.dir() / "notes.mp4";
    const std::string last = cwd.dir() / "last.mp4";
    fs::copy_file(job_clip("short.mp4"), first);
    fs::copy_file(job_clip("short.mp4"), last);
    vc::test::write_file(notes, "not a video\n");

    ASSERT_TRUE(start({first, notes, last}));
    EXPECT_TRUE(queue.isRunning());
    EXPECT_FALSE(start({first}));  // one run at a time
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, 60000));
    EXPECT_FALSE(queue.isRunning());

    EXPECT_EQ(ended->item_count, 3u);
    EXPECT_EQ(ended->converted(), 2u);
    EXPECT_EQ(ended->failed(), 1u);
    EXPECT_FALSE(ended->cancelled);
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_TRUE(finished[0].result && finished[2].result);
    EXPECT_NE(
        finished[1].result.reason().find(notes + ": Invalid data found when processing input"),
        std::string::npos)
        << finished[1].result.reason();
    const std::vector<std::string> outputs = {"first_DR_compatible.mov", "last_DR_compatible.mov"};
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, outputs);
    EXPECT_NE(
        std::find(statuses.begin(), statuses.end(), "File 2 of 3: notes.mp4 — Converting video..."),
        statuses.end());
}

TEST_F(RunControllerTest, CancelDuringTheFirstEndsItAndStartsNoOther) {
    ASSERT_TRUE(start({job_clip("long.mp4"), job_clip("short.mp4"), job_clip("short.mp4")}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(fractions.begin(), fractions.end(), [](double f) { return f > 0; });
        },
        60000));
    queue.cancel();
    // A guard only: the outcomes below show the encode was stopped, not waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, 60000))
        << "the run had not ended a minute after Cancel";

    EXPECT_TRUE(ended->cancelled);
    // The second file was read while the first converted, so it is reported stopped too; the
    // third was never taken.
    ASSERT_EQ(ended->outcomes.size(), 2u);
    EXPECT_TRUE(ended->outcomes[0].cancelled);
    EXPECT_TRUE(ended->outcomes[1].cancelled);
    EXPECT_FALSE(ended->outcomes[1].encoder_started);
    EXPECT_EQ(ended->failed(), 0u);
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(vc::test::children_of(::getpid()).empty());
    for (const QString& status : statuses) {
        EXPECT_FALSE(status.startsWith("File 2 of 3")) << status.toStdString();
    }
}

// While a file encodes, the next address downloads; the bar and the status line stay with the
// encode, and the download takes them once the encode has ended.
TEST_F(RunControllerTest, ADownloadReadAheadLeavesTheBarToTheEncode) {
    const vc::test::TempDir site;
    vc::test::make_clip(site / "clip.mp4", {.width = 640, .height = 360, .seconds = 2});
    const vc::test::LocalHttpServer server(site.str(), {.chunk_bytes = 8192, .pause_ms = 40});
    const std::string first = cwd.dir() / "first.mp4";
    vc::test::make_clip(first, {.width = 1280, .height = 720, .seconds = 6, .rate = 25});

    std::vector<std::string> events;
    QObject::connect(&queue, &RunController::statusChanged, [&](const QString& status) {
        events.push_back("status " + status.toStdString());
    });
    QObject::connect(&queue, &RunController::itemStage, [&](vc::ItemId id, vc::ItemStage stage) {
        if (id == 1 && stage == vc::ItemStage::downloading)
            events.push_back("row 1 downloading");
    });
    QObject::connect(&queue, &RunController::itemChecking,
                     [&](vc::ItemId id) { events.push_back("checking " + std::to_string(id)); });
    vc::JobSettings settings;
    settings.output_dir = out;
    ASSERT_TRUE(queue.start({{first, false}, {server.url("clip.mp4"), true}}, settings));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }, 120000));
    EXPECT_EQ(ended->converted(), 2u);

    const auto at = [&](const std::string& prefix) {
        return std::find_if(events.begin(), events.end(),
                            [&](const std::string& e) { return e.starts_with(prefix); }) -
               events.begin();
    };
    const auto first_checked = at("checking 0");
    ASSERT_LT(first_checked, static_cast<long>(events.size()));
    // The download did overlap the encode, and said so in its row only.
    EXPECT_LT(at("row 1 downloading"), first_checked);
    EXPECT_GT(at("status File 2 of 2"), first_checked);
}

// The bar shows the whole run: each file weighs as long as it lasts, and the caption says how many
// are done; a new choice after the run starts the bar and the status line afresh.
TEST_F(JobTest, TheBarShowsTheRunOverSeveralFilesAndANewChoiceResetsIt) {
    const std::string first = cwd.dir() / "first.mp4";
    const std::string long_one = cwd.dir() / "long_one.mp4";
    const std::string last = cwd.dir() / "last.mp4";
    vc::test::make_clip(first, {.width = 320, .height = 240, .seconds = 1});
    vc::test::make_clip(long_one, {.width = 320, .height = 240, .seconds = 3});
    vc::test::make_clip(last, {.width = 320, .height = 240, .seconds = 1});
    dialogs->files.push_back({QString::fromStdString(first), QString::fromStdString(long_one),
                              QString::fromStdString(last)});
    gui->browse_file();
    choose("", out);
    auto* model = ui->queue_list->model();
    // Every row described: the run knows how long each file lasts.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->index(row, 0).data(QueueModel::DescriptionRole).toString().isEmpty()) {
                    return false;
                }
            }
            return true;
        },
        20000));

    struct Shown {
        double fraction;
        QString caption;
        std::size_t finished;  // files finished when it was shown
    };
    std::vector<Shown> shown;
    std::size_t finished = 0;
    auto* run = gui->findChild<RunController*>();
    QObject::connect(run, &RunController::itemFinished, [&] { ++finished; });
    QObject::connect(run, &RunController::progressChanged,
                     [&](double fraction, const QString& caption) {
                         shown.push_back({fraction, caption, finished});
                     });
    convert_and_wait();
    ASSERT_TRUE(dialogs->errors.empty());
    ASSERT_FALSE(shown.empty());

    double before = 0;
    for (const Shown& at : shown) {
        SCOPED_TRACE(at.caption.toStdString());
        EXPECT_GE(at.fraction, before) << "the run's bar only goes forward";
        before = at.fraction;
        EXPECT_TRUE(at.caption.endsWith(QStringLiteral(" · %1 of 3 done").arg(at.finished)));
        // 1 + 3 + 1 seconds: the first file is a fifth of the run, the first two four fifths. A
        // file's end is reported once it is checked, when the next one may encode already.
        const double whole[] = {0.0, 0.2, 0.8, 1.0, 1.0};
        EXPECT_GE(at.fraction, whole[at.finished] - 0.05);
        EXPECT_LE(at.fraction, whole[at.finished + 1] + 0.05 + (at.finished == 0 ? 0.6 : 0.2));
    }
    EXPECT_EQ(shown.back().finished, 3u);
    EXPECT_DOUBLE_EQ(shown.back().fraction, 1.0);
    EXPECT_EQ(ui->progress->get(), 1.0);
    EXPECT_TRUE(ui->status_label->text().startsWith("Conversion successful!"));

    gui->choose_files({QString::fromStdString(job_clip("short.mp4"))});
    EXPECT_EQ(ui->progress->get(), 0.0);
    EXPECT_EQ(ui->progress->caption(), "");
    EXPECT_EQ(ui->status_label->text(), "Ready");
}

// The window with several files: they convert in turn, and a bad one among them is reported
// with its reason in one box at the end.
TEST_F(JobTest, SeveralFilesConvertInTurnAndFailuresAreListedInOneBox) {
    const std::string first = cwd.dir() / "first.mp4";
    const std::string notes = cwd.dir() / "notes.mp4";
    fs::copy_file(job_clip("short.mp4"), first);
    vc::test::write_file(notes, "not a video\n");
    dialogs->files.push_back({QString::fromStdString(first), QString::fromStdString(notes),
                              QString::fromStdString(job_clip("short.mp4"))});
    gui->browse_file();
    EXPECT_EQ(ui->filepath_label->text(), "3 files selected");
    choose("", out);
    std::vector<QString> statuses;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (statuses.empty() || statuses.back() != ui->status_label->text()) {
            statuses.push_back(ui->status_label->text());
        }
    });
    watcher.start(5);
    convert_and_wait();

    EXPECT_TRUE(dialogs->errors.empty());
    ASSERT_EQ(dialogs->infos.size(), 1u);
    EXPECT_EQ(dialogs->infos[0].title, "2 of 3 converted");
    EXPECT_EQ(dialogs->success_folder, QString::fromStdString(out));
    EXPECT_EQ(ui->status_label->text(), "Error: 1 of 3 files could not be converted.");
    EXPECT_EQ(vc::test::names_in(out),
              (std::vector<std::string>{"first_DR_compatible.mov", "short_DR_compatible.mov"}));
    for (const char* expected : {"File 1 of 3: first.mp4 — Converting video...",
                                 "File 3 of 3: short.mp4 — Converting video..."}) {
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), QString(expected)), statuses.end())
            << expected;
    }
}

// Files at once, for real: with two at a time the engine converts the rows side by side, each
// row ends with its own result, and the run's end is told as it is for files in turn.
TEST_F(JobTest, TwoFilesAtOnceConvertWithTheirOwnResults) {
    const std::vector<std::string> names = {"one.mp4", "two.mp4", "three.mp4", "notes.mp4"};
    QList<QString> files;
    for (const auto& name : names) {
        const std::string path = cwd.dir() / name;
        if (name == "notes.mp4") {
            vc::test::write_file(path, "not a video\n");
        } else {
            vc::test::make_clip(path, {.width = 320, .height = 240, .seconds = 2});
        }
        files.push_back(QString::fromStdString(path));
    }
    dialogs->files.push_back(files);
    gui->browse_file();
    choose("", out);
    ui->files_at_once_menu->setCurrentText("2");
    std::vector<QString> statuses;
    auto* run = gui->findChild<RunController*>();
    QObject::connect(run, &RunController::statusChanged,
                     [&](const QString& status) { statuses.push_back(status); });
    convert_and_wait();

    ASSERT_EQ(dialogs->infos.size(), 1u);
    EXPECT_EQ(dialogs->infos[0].title, "3 of 4 converted");
    EXPECT_EQ(ui->status_label->text(), "Error: 1 of 4 files could not be converted.");
    // Nothing unfinished is left beside the outputs.
    EXPECT_EQ(vc::test::names_in(out),
              (std::vector<std::string>{"one_DR_compatible.mov", "three_DR_compatible.mov",
                                        "two_DR_compatible.mov"}));
    // A status that names several files names only files of the run.
    for (const QString& status : statuses) {
        if (status.startsWith("Converting ")) {
            for (const QString& name : status.section(": ", 1).split(", ")) {
                const QString bare = QString(name).remove(QStringLiteral(" …"));
                EXPECT_TRUE(files.contains(QString::fromStdString(cwd.dir() / bare.toStdString())))
                    << status.toStdString();
            }
        }
    }
}

}  // namespace
