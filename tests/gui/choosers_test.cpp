/*
 * Drives the window's ways of picking input, through the browse, folder and clear buttons, Ctrl+O
 * and drag and drop, and checks the result in the labels, tooltip, list model and status line.
 * Answers for the fake dialogs are queued before the click that uses them, and a dialog with no
 * answer left counts as cancelled. Dropped entries and added folders are read off the event
 * thread, so those tests spin the event loop until a label changes before they check the rest. The
 * last test uses the real message boxes instead of the fakes.
 */
#include <sys/stat.h>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <vector>

#include "gui_fixture.h"
#include "support.h"

// One starting state for the cancel test: `before` brings the window into it, and `shown` is the
// label text that must survive the cancelled dialog. `name` becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct CancelCase {
    const char* name;
    std::function<void(VideoConverterGUI&, FakeDialogs&)> before;
    QString shown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CancelCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const CancelCase& c, std::ostream* out) {
    *out << c.name;
}

// WindowTest already brings in testing::Test, so only the parameter interface is added;
// TestWithParam would inherit testing::Test a second time and make it ambiguous.
class CancelledFileDialogTest : public WindowTest,
                                public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelledFileDialogTest, LeavesTheLabelAsItWas) {
    GetParam().before(*gui, *dialogs);
    ui->browse_button->click();
    // The comparison adds 1 for the case whose `before` opened a dialog itself: 1 + 1 = 2 for
    // earlier_path, 1 + 0 = 1 for the other two.
    EXPECT_EQ(dialogs->file_dialogs_shown, 1 + (GetParam().shown == "/videos/first.mp4"));
    EXPECT_EQ(ui->filepath_label->text(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, CancelledFileDialogTest,
    testing::Values(CancelCase{"nothing_chosen", [](auto&, auto&) {}, "No file selected"},
                    CancelCase{"earlier_path",
                               [](VideoConverterGUI& gui, FakeDialogs& dialogs) {
                                   // browse_file() on the next line uses this answer up, so the
                                   // click in the test body finds none and is the cancel.
                                   dialogs.files.push_back({"/videos/first.mp4"});
                                   gui.browse_file();
                               },
                               "/videos/first.mp4"},
                    CancelCase{"using_url",
                               [](VideoConverterGUI& gui, FakeDialogs&) {
                                   // The lambda gets the window and not the fixture, so it makes
                                   // its own Controls to reach the label.
                                   Controls(&gui).filepath_label->setText("Using URL");
                               },
                               "Using URL"}),
    [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

// What is chosen joins the list; Clear (or the row menu's Clear List) empties it; a file chosen
// after an address was typed takes its place.
TEST_F(WindowTest, ChosenFilesJoinTheListUntilItIsCleared) {
    // One inner list answers one dialog. The third repeats the first path, to show that a
    // duplicate is counted in the status line but adds no row.
    dialogs->files = {{"/videos/first.mp4"}, {"/videos/second clip.mov"}, {"/videos/first.mp4"}};
    ui->browse_button->click();
    ui->browse_button->click();
    // With more than one file the label gives just the count, and the tooltip carries the full
    // paths, one to a line in the order chosen.
    EXPECT_EQ(ui->filepath_label->text(), "2 files selected");
    EXPECT_EQ(ui->filepath_label->toolTip(), "/videos/first.mp4\n/videos/second clip.mov");
    ui->browse_button->click();
    EXPECT_EQ(ui->queue_list->model()->rowCount(), 2);
    EXPECT_EQ(ui->status_label->text(), "1 file was in the list already.");

    EXPECT_TRUE(ui->clear_button->isEnabled());
    ui->clear_button->click();
    EXPECT_EQ(ui->queue_list->model()->rowCount(), 0);
    EXPECT_EQ(ui->filepath_label->text(), "No file selected");
    EXPECT_EQ(ui->status_label->text(), "Ready");
    EXPECT_FALSE(ui->clear_button->isEnabled());

    ui->url_entry->setText("https://example.com/watch?v=1");
    dialogs->files = {{"/videos/first.mp4"}};
    ui->browse_button->click();
    EXPECT_EQ(ui->url_entry->text(), "");
    EXPECT_EQ(ui->filepath_label->text(), "/videos/first.mp4");
}

TEST_F(WindowTest, ChosenDirectoryIsShownAndACancelKeepsIt) {
    dialogs->directories = {"/footage/out"};
    ui->output_dir_button->click();
    EXPECT_EQ(ui->output_dir_path_label->text(), "/footage/out");
    // The single queued directory is gone, so this click is a cancel. The count of 2 below proves
    // that the dialog did open again and that the label was not simply left untouched.
    ui->output_dir_button->click();
    EXPECT_EQ(dialogs->directory_dialogs_shown, 2);
    EXPECT_EQ(ui->output_dir_path_label->text(), "/footage/out");
}

TEST_F(WindowTest, CtrlOOpensTheFileDialog) {
    show();
    // Qt matches a window's shortcuts only while that window is active, so the key press must wait
    // until activation has happened.
    QApplication::setActiveWindow(&root);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    dialogs->files = {{"/videos/clip.mp4"}};
    QTest::keyClick(gui.get(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(ui->filepath_label->text(), "/videos/clip.mp4");
}

TEST_F(WindowTest, LongPathStaysWholeButDoesNotWidenTheWindow) {
    show();
    // 8 + 300 + 4 = 312 characters, with no space at which the text could wrap.
    const QString long_path = "/videos/" + QString(300, 'x') + ".mp4";
    dialogs->files = {{long_path}};
    gui->browse_file();
    // Layout changes are handled as posted events; without this wait the width could be read
    // before the new text had any effect on it.
    QTest::qWait(10);
    EXPECT_EQ(ui->filepath_label->text(), long_path);
    EXPECT_EQ(root.width(), 960);
    // text() returns the whole path while shown_text() is what the label displays, which must keep
    // the end of the file name visible.
    EXPECT_TRUE(ui->filepath_label->shown_text().endsWith("x.mp4"));
}

namespace {

// Drags `urls` onto the window and drops them; true when the window took the drag.
bool drop_onto(QWidget* window, const QList<QUrl>& urls) {
    // The events hold only a pointer to this object, so it must outlive both. sendEvent returns
    // after the handler has run, which makes a local enough.
    QMimeData data;
    data.setUrls(urls);
    const QPoint middle = window->rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    // Qt sends no drop to a widget that refused the drag, so the helper stops here as well.
    if (!enter.isAccepted()) {
        return false;
    }
    QDropEvent drop(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    return drop.isAccepted();
}

}  // namespace

TEST_F(WindowTest, DroppedFileIsChosenLikeBrowse) {
    const vc::test::TempDir dir;
    const std::string video = dir / "dropped clip.mp4";
    // The text must not be empty, because empty files are passed over; that it is no real video
    // does not matter for choosing it.
    vc::test::write_file(video, "not really a video");

    EXPECT_TRUE(drop_onto(gui.get(), {QUrl::fromLocalFile(QString::fromStdString(video))}));
    // Whether it is a file or a folder is read off the event thread.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui->filepath_label->text().toStdString() == video; }, 60000))
        << ui->filepath_label->text().toStdString();

    // An address needs no look at the disk, so the entry is checked without waiting. The file
    // chosen before stays in the label.
    EXPECT_TRUE(drop_onto(gui.get(), {QUrl("https://example.com/watch?v=1")}));
    EXPECT_EQ(ui->url_entry->text(), "https://example.com/watch?v=1");
    EXPECT_EQ(ui->filepath_label->text().toStdString(), video);
}

TEST_F(WindowTest, SeveralFilesOrAFolderBecomeAQueue) {
    const vc::test::TempDir dir;
    const QString first = QString::fromStdString(dir / "a.mp4");
    // The upper-case ending is deliberate: the folder read further down must find this file too.
    const QString second = QString::fromStdString(dir / "b.MOV");
    vc::test::write_file(first.toStdString(), "a");
    vc::test::write_file(second.toStdString(), "b");
    vc::test::write_file(dir / "notes.txt", "not a video");
    // A folder named like a video must be searched as a folder, not listed as a file.
    std::filesystem::create_directory(dir.path() / "inner.mp4");
    vc::test::write_file(dir / "inner.mp4/c.mp4", "c");

    EXPECT_TRUE(drop_onto(gui.get(), {QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)}));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui->filepath_label->text() == "2 files selected"; }, 60000))
        << ui->filepath_label->text().toStdString();
    EXPECT_EQ(ui->filepath_label->toolTip(), first + "\n" + second);

    // A folder stands for the videos in it and in all its subfolders.
    const QString third = QString::fromStdString(dir / "c.mkv");
    // Made after the first drop, so that the folder holds two files already listed and two new
    // ones.
    vc::test::write_file(third.toStdString(), "c");
    const QString inner = QString::fromStdString(dir / "inner.mp4/c.mp4");
    EXPECT_TRUE(drop_onto(gui.get(), {QUrl::fromLocalFile(QString::fromStdString(dir.str()))}));
    // The folder's files join the two dropped before, which it holds too and are not listed twice.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui->filepath_label->text() != "2 files selected"; }, 60000))
        << "the dropped folder was not read within a minute";
    // The folder gives a.mp4, b.MOV, c.mkv and inner.mp4/c.mp4; the first two are known, so 2 + 2
    // = 4. The wait above ends on any change, so a wrong count fails here at once with its text.
    EXPECT_EQ(ui->filepath_label->text(), "4 files selected");
    EXPECT_EQ(ui->filepath_label->toolTip(), first + "\n" + second + "\n" + third + "\n" + inner);
    EXPECT_EQ(ui->status_label->text(), "2 files were in the list already.");

    // Add Folder reads a folder as a drop does, and adds to the list too.
    const QString other = QString::fromStdString(dir / "other");
    std::filesystem::create_directory(other.toStdString());
    vc::test::write_file(dir / "other/d.mp4", "d");
    dialogs->files.clear();
    dialogs->directories = {other};
    ui->add_folder_button->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui->filepath_label->text() != "4 files selected"; }, 60000))
        << "the added folder was not read within a minute";
    EXPECT_EQ(ui->filepath_label->text(), "5 files selected");
    EXPECT_TRUE(ui->filepath_label->toolTip().endsWith(inner + "\n" + other + "/d.mp4"));

    // Once cleared, one file shows its path, as Browse shows it.
    ui->clear_button->click();
    dialogs->files = {{"/videos/one.mp4"}};
    gui->browse_file();
    EXPECT_EQ(ui->filepath_label->text(), "/videos/one.mp4");
}

// A folder that holds an output of an earlier run gives its sources alone, and the status line
// says what was left out.
TEST_F(WindowTest, ADroppedFolderLeavesOutEarlierOutputs) {
    const vc::test::TempDir dir;
    const QString source = QString::fromStdString(dir / "a.mp4");
    vc::test::write_file(source.toStdString(), "a");
    // dnxhr_sq accepts a frame as small as 320x240, where the older DNxHD profiles have fixed
    // frame sizes, and as an 8-bit 4:2:2 profile it needs yuv422p.
    vc::test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:duration=0.1", "-c:v", "dnxhd", "-profile:v",
                        "dnxhr_sq", "-pix_fmt", "yuv422p", dir / "recoded_a_DR_compatible.mov"});

    EXPECT_TRUE(drop_onto(gui.get(), {QUrl::fromLocalFile(QString::fromStdString(dir.str()))}));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui->filepath_label->text() != "No file selected"; }, 60000))
        << "the dropped folder was not read within a minute";
    // A path instead of a count also shows that exactly one file was chosen.
    EXPECT_EQ(ui->filepath_label->text(), source);
    EXPECT_EQ(ui->status_label->text(), "Skipped 1 file that is already converted.");
}

// What no probe could read is left out at once and said: a FIFO dropped by itself in a sentence,
// a folder's empty files and FIFO in one line for the folder.
TEST_F(WindowTest, WhatCannotBeReadIsSaidInALinePerFolder) {
    const vc::test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder");
    const QString source = QString::fromStdString(dir / "folder/a.mp4");
    vc::test::write_file(source.toStdString(), "a");
    // These names tell number order from plain text order, which would put e10.mp4 before e2.mp4.
    for (const char* name : {"folder/e1.mp4", "folder/e2.mp4", "folder/e10.mp4"}) {
        vc::test::write_file(dir / name, "");
    }
    // Opening a FIFO to read blocks until something writes to it, so a reader that tried would
    // hang.
    ASSERT_EQ(::mkfifo((dir / "folder/f.mp4").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0644), 0);

    EXPECT_TRUE(
        drop_onto(gui.get(), {QUrl::fromLocalFile(QString::fromStdString(dir / "pipe.mp4")),
                              QUrl::fromLocalFile(QString::fromStdString(dir / "folder"))}));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui->filepath_label->text() != "No file selected"; }, 60000))
        << "the drop was not read within a minute";
    EXPECT_EQ(ui->filepath_label->text(), source);
    // Three empty files and one FIFO make the 4; three are named and f.mp4 is the "1 more". The
    // leading quote is joined to a std::string first, which lets the literals after it be added
    // with +.
    EXPECT_EQ(ui->status_label->text().toStdString(),
              "'" + dir / "pipe.mp4" +
                  "' is a FIFO, not a file: cannot be converted. Passed over " + "4 files in '" +
                  dir / "folder" +
                  "' that cannot be converted: e1.mp4 (empty), e2.mp4 (empty), e10.mp4 (empty) and "
                  "1 more.");
}

// Files and folders dropped together keep the order they were dropped in, each folder's clips in
// its place; what is neither a file nor a folder is left out.
TEST_F(WindowTest, FilesAndFoldersDroppedTogetherKeepTheirOrder) {
    const vc::test::TempDir dir;
    const auto path = [&](const std::string& name) { return QString::fromStdString(dir / name); };
    std::filesystem::create_directories(dir.path() / "folder/sub");
    for (const char* name : {"a.mp4", "folder/b.mp4", "folder/sub/c.mp4", "d.mov"}) {
        // Each file holds its own name, so none is passed over as empty.
        vc::test::write_file(dir / name, name);
    }
    EXPECT_TRUE(drop_onto(
        gui.get(), {QUrl::fromLocalFile(path("a.mp4")), QUrl::fromLocalFile(path("folder")),
                    QUrl::fromLocalFile(path("missing.mp4")), QUrl::fromLocalFile(path("d.mov"))}));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui->filepath_label->text() == "4 files selected"; }, 60000))
        << ui->filepath_label->text().toStdString();
    // d.mov comes after the folder's clips, though sorting by path would put it before them.
    EXPECT_EQ(ui->filepath_label->toolTip(), QStringList({path("a.mp4"), path("folder/b.mp4"),
                                                          path("folder/sub/c.mp4"), path("d.mov")})
                                                 .join('\n'));
    // A missing file among usable ones leaves no message, unlike a drop that yields nothing at
    // all.
    EXPECT_EQ(ui->status_label->text(), "Ready");
}

TEST_F(WindowTest, DropsWithoutAVideoAreRefused) {
    const vc::test::TempDir dir;
    vc::test::write_file(dir / "notes.txt", "not a video");
    // Refused from the URLs alone, while still being dragged: a scheme other than the web's, and
    // two addresses where the entry has room for one.
    const std::vector<QList<QUrl>> refused = {
        {QUrl("ftp://example.com/clip.mp4")},
        {QUrl("https://example.com/a"), QUrl("https://example.com/b")},
    };
    for (const QList<QUrl>& urls : refused) {
        EXPECT_FALSE(drop_onto(gui.get(), urls)) << urls.front().toString().toStdString();
    }
    EXPECT_EQ(ui->url_entry->text(), "");
    // Local entries are read once dropped, off the event thread: a file that is not there, or a
    // folder without a video, chooses nothing and the status line says so.
    const QList<QUrl> empty_drops[] = {
        {QUrl::fromLocalFile(QString::fromStdString(dir / "missing.mp4"))},
        {QUrl::fromLocalFile(QString::fromStdString(dir.str()))},
    };
    for (const QList<QUrl>& urls : empty_drops) {
        // Both drops end in the same sentence, so without clearing it the second wait would be
        // satisfied by the first drop's message.
        ui->status_label->clear();
        EXPECT_TRUE(drop_onto(gui.get(), urls));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return ui->status_label->text() == "No video files found there."; }, 60000))
            << urls.front().toString().toStdString() << ": "
            << ui->status_label->text().toStdString();
    }
    EXPECT_EQ(ui->filepath_label->text(), "No file selected");
}

TEST(QtDialogs, MessageBoxesHaveTheTitleTextAndOneOkButton) {
    QtDialogs dialogs;
    for (const bool error : {true, false}) {
        QString title;
        QString text;
        int buttons = 0;
        // The show_ calls block until the box is closed, so the closing has to be scheduled first;
        // the timer fires inside the box's own event loop.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            buttons = static_cast<int>(box->buttons().size());
            // Ends that loop and lets the show_ call return. Title, text and button count are
            // copied before this, while the box still exists.
            box->button(QMessageBox::Ok)->click();
        });
        if (error) {
            dialogs.show_error(nullptr, "Error", "Please select a file or enter a URL.");
        } else {
            dialogs.show_info(nullptr, "Success", "Conversion completed successfully!");
        }
        EXPECT_EQ(title, error ? "Error" : "Success");
        EXPECT_EQ(text, error ? "Please select a file or enter a URL."
                              : "Conversion completed successfully!");
        EXPECT_EQ(buttons, 1);
    }
}
