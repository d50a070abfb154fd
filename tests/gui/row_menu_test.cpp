// The list in the window as a keyboard or screen reader user meets it: the row's context menu,
// selecting every row, and folders read without holding up the window.
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <map>
#include <set>

#include "gui/queue_model.h"
#include "gui/row_menu.h"
#include "gui/run_controller.h"
#include "gui_fixture.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Which entries of the menu apply, by where the row stands.
TEST(RowActions, ApplyByWhereTheRowStands) {
    const RowAction actions[] = {RowAction::open_output_folder,
                                 RowAction::open_with,
                                 RowAction::skip,
                                 RowAction::remove,
                                 RowAction::retry,
                                 RowAction::copy_reason,
                                 RowAction::show_source,
                                 RowAction::clear_list};
    const struct {
        RowState state;
        bool address;
        bool run_going;
        std::vector<bool> applies;  // in the order above
    } cases[] = {
        {RowState::waiting, false, false, {false, false, false, true, false, false, true, true}},
        {RowState::downloading, true, true, {false, false, true, true, false, false, false, false}},
        {RowState::converting, false, true, {false, false, true, true, false, false, true, false}},
        {RowState::checking, false, true, {false, false, true, true, false, false, true, false}},
        {RowState::done, false, false, {true, true, false, true, false, false, true, true}},
        {RowState::failed, false, false, {false, false, false, true, true, true, true, true}},
        {RowState::failed, false, true, {false, false, false, true, false, true, true, false}},
        {RowState::unreadable, false, false, {false, false, false, true, true, true, true, true}},
        {RowState::cancelled, false, false, {false, false, false, true, false, false, true, true}},
        {RowState::skipped, false, false, {false, false, false, true, true, false, true, true}},
        {RowState::skipped, false, true, {false, false, false, true, false, false, true, false}},
        {RowState::waiting, true, false, {false, false, false, true, false, false, false, true}},
    };
    for (const auto& c : cases) {
        QueueRow row;
        row.state = c.state;
        row.item.is_address = c.address;
        for (std::size_t i = 0; i < std::size(actions); ++i) {
            EXPECT_EQ(row_action_applies(actions[i], row, c.run_going), c.applies[i])
                << "state " << static_cast<int>(c.state) << (c.address ? ", address" : "")
                << (c.run_going ? ", during a run" : "") << ", entry " << i;
        }
    }
}

class RowMenuTest : public WindowTest {
  protected:
    QAbstractItemView* list = ui->queue_list;
    QueueModel* model = static_cast<QueueModel*>(ui->queue_list->model());
    RunController* run = gui->findChild<RunController*>();

    // Opens the menu of row `row` as the menu key does, and returns it.
    QMenu* open_menu(int row) {
        // A menu whose entry was triggered from here is still open: a person's click closes it.
        qDeleteAll(gui->findChildren<QMenu*>());
        list->setCurrentIndex(model->index(row));
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                list->viewport()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(list->viewport(), &event);
        return gui->findChild<QMenu*>(QStringLiteral("row_menu"));
    }

    static QAction* action(QMenu* menu, const char* name) {
        return menu->findChild<QAction*>(QLatin1StringView(name));
    }
};

TEST_F(RowMenuTest, OffersWhatAppliesToTheRowAndDoesIt) {
    show();
    // A row done for real, and then rows that wait or failed beside it.
    const vc::test::ScopedWorkingDir cwd;
    const std::string out = cwd.dir() / "out";
    fs::create_directory(out);
    vc::test::make_clip(cwd.dir() / "done.mp4", {.width = 320, .height = 240, .seconds = 0.5});
    dialogs->directories.push_back(QString::fromStdString(out));
    gui->select_output_dir();
    gui->choose_files({QString::fromStdString(cwd.dir() / "done.mp4")});
    ui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));
    const vc::ItemId done = model->rows().front().id;
    ASSERT_EQ(model->row(done)->state, RowState::done);
    const vc::ItemId waiting = run->add({"/card/waiting.mp4", false});
    const vc::ItemId failed = run->add({"/card/failed.mp4", false});
    run->mark_failed(failed, "/card/failed.mp4: No space left on device");
    const vc::ItemId address = run->add({"https://example.com/v", true});

    const char* names[] = {"open_output_folder_action",
                           "open_with_action",
                           "skip_action",
                           "remove_action",
                           "retry_action",
                           "copy_reason_action",
                           "show_source_action",
                           "clear_list_action"};
    // Which entries are enabled, in the order above.
    const std::map<vc::ItemId, std::vector<bool>> enabled = {
        {waiting, {false, false, false, true, false, false, true, true}},
        {done, {true, true, false, true, false, false, true, true}},
        {failed, {false, false, false, true, true, true, true, true}},
        {address, {false, false, false, true, false, false, false, true}},
    };
    for (const auto& [id, expected] : enabled) {
        SCOPED_TRACE(model->row(id)->item.source);
        QMenu* menu = open_menu(model->index_of(id));
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(menu->isVisible());
        for (std::size_t i = 0; i < std::size(names); ++i) {
            QAction* entry = action(menu, names[i]);
            ASSERT_NE(entry, nullptr) << names[i];
            EXPECT_EQ(entry->isEnabled(), expected[i]) << names[i];
        }
    }

    action(open_menu(model->index_of(failed)), "copy_reason_action")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "/card/failed.mp4: No space left on device");
    action(open_menu(model->index_of(done)), "open_output_folder_action")->trigger();
    action(open_menu(model->index_of(done)), "open_with_action")->trigger();
    action(open_menu(model->index_of(waiting)), "show_source_action")->trigger();
    EXPECT_EQ(dialogs->opened_folders,
              (std::vector<QString>{QString::fromStdString(out), "/card"}));
    EXPECT_EQ(dialogs->opened_files,
              (std::vector<QString>{QString::fromStdString(out + "/done_DR_compatible.mov")}));
    action(open_menu(model->index_of(waiting)), "remove_action")->trigger();
    EXPECT_EQ(model->row(waiting), nullptr);
    qDeleteAll(gui->findChildren<QMenu*>());

    // Ctrl+A selects every row, for Delete or the menu.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(list->selectionModel()->selectedIndexes().size(), model->rowCount());

    // Clear List takes every row out, the finished one too.
    action(open_menu(model->index_of(failed)), "clear_list_action")->trigger();
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(ui->filepath_label->text(), "No file selected");
}

// A file converted before says so before the run, with the name the run would write; Skip leaves
// it as it is, and taken back the row is converted again beside the earlier output.
TEST_F(RowMenuTest, AFileConvertedBeforeSaysSoAndCanBeSkipped) {
    show();
    const vc::test::ScopedWorkingDir cwd;
    const std::string out = cwd.dir() / "out";
    fs::create_directory(out);
    const QString clip = QString::fromStdString(cwd.dir() / "clip.mp4");
    vc::test::make_clip(clip.toStdString(), {.seconds = 0.5});
    dialogs->directories.push_back(QString::fromStdString(out));
    gui->select_output_dir();
    const auto state_text = [&] {
        return model->index(0).data(QueueModel::StateTextRole).toString();
    };
    gui->choose_files({clip});
    ASSERT_TRUE(QTest::qWaitFor([&] { return state_text() == "Waiting"; }, 60000))
        << state_text().toStdString();
    ui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));
    ASSERT_EQ(vc::test::name_set_in(out), std::set<std::string>{"clip_DR_compatible.mov"});

    // Chosen again into an empty list (a file in the list already is not added twice).
    gui->findChild<QPushButton*>("clear_button")->click();
    gui->choose_files({clip});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return state_text().startsWith("Waiting · already converted on ") &&
                   state_text().endsWith(" — will write clip_DR_compatible_1.mov");
        },
        60000))
        << state_text().toStdString();
    QAction* skip = action(open_menu(0), "skip_converted_action");
    ASSERT_NE(skip, nullptr);
    EXPECT_TRUE(skip->isEnabled());
    EXPECT_FALSE(skip->isChecked());
    skip->trigger();
    EXPECT_TRUE(state_text().startsWith("Skipped: converted on ")) << state_text().toStdString();
    EXPECT_TRUE(state_text().endsWith(" into clip_DR_compatible.mov"));
    ui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));
    EXPECT_EQ(vc::test::name_set_in(out), std::set<std::string>{"clip_DR_compatible.mov"});
    EXPECT_TRUE(state_text().startsWith("Skipped: ")) << state_text().toStdString();

    skip = action(open_menu(0), "skip_converted_action");
    EXPECT_TRUE(skip->isChecked());
    skip->trigger();
    EXPECT_TRUE(state_text().startsWith("Waiting · already converted on "));
    ui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));
    EXPECT_EQ(vc::test::name_set_in(out),
              (std::set<std::string>{"clip_DR_compatible.mov", "clip_DR_compatible_1.mov"}));
}

// Without a file manager (Qt's offscreen platform has none) showing a folder fails, and says so.
TEST_F(RowMenuTest, AFolderNothingCanOpenIsSaidInTheStatusLineAndABox) {
    show();
    dialogs->open_folders_for_real = true;
    run->add({"/card/clip.mp4", false});
    action(open_menu(0), "show_source_action")->trigger();
    const QString said =
        "Nothing on this desktop can open the folder '/card': no file manager was found.";
    EXPECT_EQ(ui->status_label->text(), said);
    EXPECT_EQ(dialogs->errors, (std::vector<FakeDialogs::Box>{{"Open Folder", said}}));
}

// Telling sixty earlier outputs from new files takes sixty ffprobe runs: they run off the event
// thread, so the drop returns before the folder is read, the window keeps answering meanwhile, and
// the rows and the "Skipped" line arrive after. How long the event thread waits is list_bench's.
TEST_F(RowMenuTest, ADroppedFolderIsReadWithoutHoldingUpTheWindow) {
    const vc::test::TempDir dir;
    const std::string first_output = dir / "clip00_DR_compatible.mov";
    vc::test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:duration=0.1", "-c:v", "dnxhd", "-profile:v",
                        "dnxhr_sq", "-pix_fmt", "yuv422p", first_output});
    for (int i = 1; i < 60; ++i) {
        fs::copy_file(first_output,
                      dir / ("clip" + std::to_string(100 + i) + "_DR_compatible.mov"));
    }
    vc::test::write_file(dir / "new_a.mp4", "a");
    vc::test::write_file(dir / "new_b.mp4", "b");

    int ticks_while_reading = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks_while_reading; });
    ticker.start();

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir.str()))});
    const QPoint middle = gui->rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(gui.get(), &enter);
    QDropEvent drop(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(gui.get(), &drop);
    ASSERT_TRUE(drop.isAccepted());
    EXPECT_EQ(model->rowCount(), 0) << "the folder was read before the drop returned";
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 2; }, 120000));
    ticker.stop();

    EXPECT_GT(ticks_while_reading, 0);
    EXPECT_EQ(ui->status_label->text(), "Skipped 60 files that are already converted.");
    EXPECT_EQ(ui->filepath_label->text(), "2 files selected");
}

}  // namespace
