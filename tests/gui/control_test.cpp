// Control of one file while the window's run goes on: stopping or skipping it while the rest go
// on, and pausing the run. Real ffmpeg on clips made here; the encoder is watched in /proc.
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <filesystem>
#include <map>

#include "gui/queue_model.h"
#include "gui_fixture.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// The ffmpeg this program runs; 0 when none runs.
int running_ffmpeg() {
    for (const auto& [pid, name] : vc::test::child_processes(::getpid())) {
        if (name == "ffmpeg") {
            return pid;
        }
    }
    return 0;
}

class ControlTest : public WindowTest {
  protected:
    vc::test::ScopedWorkingDir cwd;
    std::string out = cwd.dir() / "out";
    QueueModel* model = static_cast<QueueModel*>(ui->queue_list->model());

    ControlTest() {
        fs::create_directory(out);
        // One file at a time, whatever the machine would choose: the next one waits its turn.
        ui->files_at_once_menu->setCurrentText("1");
    }

    // Copies of the clips under names of their own, in the list and the output folder chosen.
    void choose(const std::vector<std::pair<std::string, std::string>>& files) {
        QStringList paths;
        for (const auto& [name, source] : files) {
            const std::string path = cwd.dir() / name;
            fs::copy_file(job_clip(source), path);
            paths.append(QString::fromStdString(path));
        }
        gui->choose_files(paths);
        dialogs->directories.push_back(QString::fromStdString(out));
        gui->select_output_dir();
    }

    // Starts the run and waits until row `at` encodes and ffmpeg has reported; its ffmpeg.
    int convert_until_encoding(int at) {
        ui->convert_button->click();
        const vc::ItemId id = model->rows()[static_cast<std::size_t>(at)].id;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const QueueRow* row = model->row(id);
                return row != nullptr && row->state == RowState::converting &&
                       !row->progress.empty() && running_ffmpeg() != 0;
            },
            60000));
        return running_ffmpeg();
    }

    void wait_for_end() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 120000));
        QCoreApplication::processEvents();
    }

    QMenu* open_menu(int row) {
        qDeleteAll(gui->findChildren<QMenu*>());
        ui->queue_list->setCurrentIndex(model->index(row));
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                ui->queue_list->viewport()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(ui->queue_list->viewport(), &event);
        return gui->findChild<QMenu*>(QStringLiteral("row_menu"));
    }
};

// Delete on the row that converts stops its ffmpeg, removes its partial file and its row, and
// the files before and after it convert.
TEST_F(ControlTest, DeleteOnTheRunningRowStopsItAndTheOthersConvert) {
    show();
    choose({{"a.mp4", "short.mp4"}, {"b.mp4", "long.mp4"}, {"c.mp4", "short.mp4"}});
    const vc::ItemId b = model->rows()[1].id;
    const int ffmpeg = convert_until_encoding(1);
    ASSERT_NE(ffmpeg, 0);

    ui->queue_list->setFocus();
    ui->queue_list->setCurrentIndex(model->index(1));
    QTest::keyClick(ui->queue_list, Qt::Key_Delete);
    EXPECT_EQ(ui->status_label->text(), "Stopping b.mp4; it leaves the list once stopped.");
    wait_for_end();

    EXPECT_EQ(model->row(b), nullptr);
    ASSERT_EQ(model->rowCount(), 2);
    for (const QueueRow& row : model->rows()) {
        EXPECT_EQ(row.state, RowState::done) << row.item.source;
    }
    EXPECT_EQ(vc::test::names_in(out),
              (std::vector<std::string>{"a_DR_compatible.mov", "c_DR_compatible.mov"}));
    EXPECT_TRUE(vc::test::process_ends_within(ffmpeg, 0));
    EXPECT_TRUE(vc::test::children_of(::getpid()).empty());
    EXPECT_TRUE(dialogs->errors.empty());
}

// Skip in the row menu, only offered for the row that runs, leaves the row there, marked.
TEST_F(ControlTest, SkipInTheRowMenuStopsTheRunningFileAndTheRunGoesOn) {
    show();
    choose({{"long.mp4", "long.mp4"}, {"next.mp4", "short.mp4"}});
    convert_until_encoding(0);
    QMenu* waiting_menu = open_menu(1);
    ASSERT_NE(waiting_menu, nullptr);
    EXPECT_FALSE(waiting_menu->findChild<QAction*>("skip_action")->isEnabled());

    QAction* skip = open_menu(0)->findChild<QAction*>("skip_action");
    ASSERT_TRUE(skip->isEnabled());
    skip->trigger();
    wait_for_end();

    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->rows()[0].state, RowState::skipped);
    EXPECT_EQ(model->index(0).data(QueueModel::StateTextRole).toString(), "Skipped");
    EXPECT_EQ(model->rows()[1].state, RowState::done);
    EXPECT_EQ(vc::test::names_in(out), (std::vector<std::string>{"next_DR_compatible.mov"}));
    EXPECT_TRUE(vc::test::children_of(::getpid()).empty());
}

// Pause holds ffmpeg stopped (state T) and the bar says so; Resume lets it finish.
TEST_F(ControlTest, PauseStopsTheEncoderAndResumeLetsItFinish) {
    show();
    choose({{"long.mp4", "long.mp4"}});
    const int ffmpeg = convert_until_encoding(0);
    ASSERT_NE(ffmpeg, 0);
    EXPECT_EQ(ui->pause_button->text(), "Pau&se");

    QTest::keyClick(gui.get(), Qt::Key_P, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vc::test::process_state(ffmpeg) == 'T'; }, 60000));
    EXPECT_EQ(ui->pause_button->text(), "Re&sume");
    EXPECT_EQ(ui->progress->caption(), "Paused");
    EXPECT_TRUE(ui->status_label->text().startsWith("Paused"));
    EXPECT_EQ(vc::test::process_state(ffmpeg), 'T');

    ui->pause_button->click();
    EXPECT_EQ(ui->pause_button->text(), "Pau&se");
    EXPECT_NE(ui->progress->caption(), "Paused");
    wait_for_end();

    EXPECT_EQ(model->rows()[0].state, RowState::done);
    EXPECT_EQ(vc::test::names_in(out), (std::vector<std::string>{"long_DR_compatible.mov"}));
    EXPECT_FALSE(ui->pause_button->isEnabled());
}

// Cancel, or closing the window, while paused ends the stopped encoder: nothing is left stopped
// or running, and nothing is left in the folder.
TEST_F(ControlTest, CancelOrCloseWhilePausedLeavesNoStoppedProcess) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "cancelled");
        const vc::test::TempDir target;
        QWidget window_root;
        auto window = std::make_unique<VideoConverterGUI>(
            &window_root, std::make_unique<FakeDialogs>(), QStringLiteral(VC_ASSETS_DIR));
        const Controls controls(window.get());
        window->choose_files({QString::fromStdString(job_clip("long.mp4"))});
        controls.output_dir_path_label->setText(QString::fromStdString(target.str()));
        controls.convert_button->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controls.progress->get() > 0 && running_ffmpeg() != 0; }, 60000));
        const int ffmpeg = running_ffmpeg();
        controls.pause_button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return vc::test::process_state(ffmpeg) == 'T'; }, 60000));

        if (close) {
            window.reset();
        } else {
            controls.cancel_button->click();
            EXPECT_EQ(controls.pause_button->text(), "Pau&se");
            ASSERT_TRUE(QTest::qWaitFor([&] { return !window->job_running(); }, 60000));
            QCoreApplication::processEvents();
            EXPECT_EQ(controls.status_label->text(), "Conversion cancelled.");
        }

        EXPECT_TRUE(vc::test::process_ends_within(ffmpeg, 0));
        EXPECT_TRUE(vc::test::children_of(::getpid()).empty());
        EXPECT_TRUE(vc::test::names_in(target.str()).empty());
    }
}

}  // namespace
