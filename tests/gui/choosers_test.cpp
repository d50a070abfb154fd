#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <vector>

#include "gui_fixture.h"
#include "support.h"

struct CancelCase {
    const char* name;
    std::function<void(VideoConverterGUI&, FakeDialogs&)> before;
    QString shown;
};

void PrintTo(const CancelCase& c, std::ostream* out) {
    *out << c.name;
}

class CancelledFileDialogTest : public WindowTest,
                                public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelledFileDialogTest, LeavesTheLabelAsItWas) {
    GetParam().before(*gui, *dialogs);
    gui->browse_button->click();
    EXPECT_EQ(dialogs->file_dialogs_shown, 1 + (GetParam().shown == "/videos/first.mp4"));
    EXPECT_EQ(gui->filepath_label->text(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, CancelledFileDialogTest,
    testing::Values(CancelCase{"nothing_chosen", [](auto&, auto&) {}, "No file selected"},
                    CancelCase{"earlier_path",
                               [](VideoConverterGUI& gui, FakeDialogs& dialogs) {
                                   dialogs.files.push_back("/videos/first.mp4");
                                   gui.browse_file();
                               },
                               "/videos/first.mp4"},
                    CancelCase{"using_url",
                               [](VideoConverterGUI& gui, FakeDialogs&) {
                                   gui.filepath_label->setText("Using URL");
                               },
                               "Using URL"}),
    [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

TEST_F(WindowTest, SecondChosenFileReplacesTheFirst) {
    dialogs->files = {"/videos/first.mp4", "/videos/second clip.mov"};
    gui->browse_button->click();
    gui->browse_button->click();
    EXPECT_EQ(gui->filepath_label->text(), "/videos/second clip.mov");
}

TEST_F(WindowTest, ChosenDirectoryIsShownAndACancelKeepsIt) {
    dialogs->directories = {"/footage/out"};
    gui->output_dir_button->click();
    EXPECT_EQ(gui->output_dir_path_label->text(), "/footage/out");
    gui->output_dir_button->click();
    EXPECT_EQ(dialogs->directory_dialogs_shown, 2);
    EXPECT_EQ(gui->output_dir_path_label->text(), "/footage/out");
}

TEST_F(WindowTest, CtrlOOpensTheFileDialog) {
    show();
    QApplication::setActiveWindow(&root);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    dialogs->files = {"/videos/clip.mp4"};
    QTest::keyClick(gui.get(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(gui->filepath_label->text(), "/videos/clip.mp4");
}

TEST_F(WindowTest, LongPathStaysWholeButDoesNotWidenTheWindow) {
    show();
    const QString long_path = "/videos/" + QString(300, 'x') + ".mp4";
    dialogs->files = {long_path};
    gui->browse_file();
    QTest::qWait(10);
    EXPECT_EQ(gui->filepath_label->text(), long_path);
    EXPECT_EQ(root.width(), 600);
    EXPECT_TRUE(gui->filepath_label->shown_text().endsWith("x.mp4"));
}

namespace {

// Drags `urls` onto the window and drops them; true when the window took the drag.
bool drop_onto(QWidget* window, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint middle = window->rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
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
    vc::test::write_file(video, "not really a video");

    EXPECT_TRUE(drop_onto(gui.get(), {QUrl::fromLocalFile(QString::fromStdString(video))}));
    EXPECT_EQ(gui->filepath_label->text().toStdString(), video);

    EXPECT_TRUE(drop_onto(gui.get(), {QUrl("https://example.com/watch?v=1")}));
    EXPECT_EQ(gui->url_entry->text(), "https://example.com/watch?v=1");
    EXPECT_EQ(gui->filepath_label->text().toStdString(), video);
}

TEST_F(WindowTest, DropsThatAreNotOneFileAreRefused) {
    const vc::test::TempDir dir;
    const QString first = QString::fromStdString(dir / "a.mp4");
    const QString second = QString::fromStdString(dir / "b.mp4");
    vc::test::write_file(first.toStdString(), "a");
    vc::test::write_file(second.toStdString(), "b");
    const std::vector<QList<QUrl>> refused = {
        {QUrl::fromLocalFile(QString::fromStdString(dir.str()))},
        {QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)},
        {QUrl::fromLocalFile(QString::fromStdString(dir / "missing.mp4"))},
        {QUrl("ftp://example.com/clip.mp4")},
    };
    for (const QList<QUrl>& urls : refused) {
        EXPECT_FALSE(drop_onto(gui.get(), urls)) << urls.front().toString().toStdString();
    }
    EXPECT_EQ(gui->filepath_label->text(), "No file selected");
    EXPECT_EQ(gui->url_entry->text(), "");
}

TEST(QtDialogs, MessageBoxesHaveTheTitleTextAndOneOkButton) {
    QtDialogs dialogs;
    for (const bool error : {true, false}) {
        QString title;
        QString text;
        int buttons = 0;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            buttons = static_cast<int>(box->buttons().size());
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
