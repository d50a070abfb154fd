// The window watching a folder: rows appear as files arrive whole and convert like any other
// rows; a watch refused or ended by the folder says why in the window.
#include <QAbstractItemModel>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/queue_model.h"
#include "gui/row_store.h"
#include "gui_fixture.h"
#include "pipeline/jobs/folder_watch.h"
#include "pipeline/kinds.h"
#include "recording_console.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatchWindowTest : public WindowTest {
  protected:
    vc::test::ScopedWorkingDir cwd;
    std::string out = cwd.dir() / "out";
    std::string watched = cwd.dir() / "incoming";
    std::string elsewhere = cwd.dir() / "elsewhere";
    QPushButton* watch_button = ui->watch_button;

    WatchWindowTest() {
        for (const auto& dir : {out, watched, elsewhere}) {
            fs::create_directory(dir);
        }
        dialogs->directories.push_back(QString::fromStdString(out));
        gui->select_output_dir();
    }
    void watch(const std::string& folder) {
        dialogs->directories.push_back(QString::fromStdString(folder));
        watch_button->click();
    }
    QAbstractItemModel* model() const { return ui->queue_list->model(); }
    RowState state_of(int row) const {
        return static_cast<RowState>(model()->index(row, 0).data(QueueModel::StateRole).toInt());
    }
};

// A clip moved into the watched folder becomes a row that converts with the choices made when the
// watch began; Stop Watching ends the watch and its encode, leaving the converted file and no
// partial one, and no box.
TEST_F(WatchWindowTest, AClipArrivingIsConvertedUntilTheWatchStops) {
    EXPECT_EQ(watch_button->accessibleName(), "Watch a folder for new videos");
    watch(watched);
    EXPECT_EQ(ui->status_label->text(), "Watching 'incoming' for new files");
    EXPECT_EQ(without_mnemonic(watch_button->text()), "Stop Watching");

    fs::copy_file(job_clip("short.mp4"), elsewhere + "/short.mp4");
    fs::rename(elsewhere + "/short.mp4", watched + "/short.mp4");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model()->rowCount() == 1 && state_of(0) == RowState::done; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));
    EXPECT_TRUE(ui->status_label->text().startsWith("Watching 'incoming' for new files · "))
        << ui->status_label->text().toStdString();
    EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{"short_DR_compatible.mov"});

    // Stopped while the next one encodes: its encode ends and leaves nothing.
    fs::copy_file(job_clip("long.mp4"), elsewhere + "/long.mp4");
    fs::rename(elsewhere + "/long.mp4", watched + "/long.mp4");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model()->rowCount() == 2 && state_of(1) == RowState::converting; }, 60000));
    watch_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));
    EXPECT_EQ(ui->status_label->text(),
              QString::fromStdString("Stopped watching '" + watched + "'."));
    EXPECT_EQ(without_mnemonic(watch_button->text()), "Watch a Folder…");
    EXPECT_EQ(state_of(1), RowState::cancelled);
    EXPECT_TRUE(dialogs->infos.empty());
    EXPECT_TRUE(dialogs->errors.empty());
    EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{"short_DR_compatible.mov"});
}

// A folder another process watches is refused with the pipeline's sentence; a watched folder
// that is removed ends the watch with a message.
TEST_F(WatchWindowTest, ARefusedOrEndedWatchSaysWhyInTheWindow) {
    vc::test::RecordingConsole console;
    {
        const vc::FolderWatch elsewhere_watch({watched}, out, vc::default_kind(), {}, {}, console);
        watch(watched);
        ASSERT_EQ(dialogs->errors.size(), 1u);
        EXPECT_TRUE(dialogs->errors[0].text.startsWith(
            QString::fromStdString("'" + watched + "' is already watched by process ")))
            << dialogs->errors[0].text.toStdString();
        EXPECT_EQ(ui->status_label->text(), dialogs->errors[0].text);
        EXPECT_EQ(without_mnemonic(watch_button->text()), "Watch a Folder…");
    }
    watch(watched);
    ASSERT_EQ(without_mnemonic(watch_button->text()), "Stop Watching");
    fs::remove_all(watched);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->errors.size() == 2; }, 60000));
    const QString said = QString::fromStdString("Stopped watching: The watched folder '" + watched +
                                                "' was removed or moved away.");
    EXPECT_EQ(dialogs->errors[1].text, said);
    EXPECT_EQ(ui->status_label->text(), said);
    EXPECT_EQ(without_mnemonic(watch_button->text()), "Watch a Folder…");
}

}  // namespace
