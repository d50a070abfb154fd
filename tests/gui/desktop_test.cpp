// The window as a desktop program: remembered choices, "Open with", the keyboard, the success
// box's folder button.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <sstream>

#include "gui/notifier.h"
#include "gui/open_with.h"
#include "gui_fixture.h"
#include "pipeline/base/partial_file.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Builds a window that answers its dialogs from a fake. The fake's address goes out through
// `dialogs` before the move, because `fake` is empty afterwards; the window then owns it, so the
// pointer must not be used once the window is gone. Callers declare `root` before the window,
// which is therefore destroyed first.
std::unique_ptr<VideoConverterGUI> open_window(QWidget& root, FakeDialogs*& dialogs) {
    auto fake = std::make_unique<FakeDialogs>();
    dialogs = fake.get();
    return std::make_unique<VideoConverterGUI>(&root, std::move(fake),
                                               QStringLiteral(VC_ASSETS_DIR));
}

TEST(RememberedChoices, ComeBackAtTheNextStartButAVanishedDirectoryDoesNot) {
    const vc::test::TempDir footage;
    const QString out = QString::fromStdString(footage / "out");
    fs::create_directory(footage / "out");
    const QString clip = QString::fromStdString(footage / "clip.mp4");
    {
        QWidget root;
        FakeDialogs* dialogs = nullptr;
        const auto window = open_window(root, dialogs);
        const Controls ui(window.get());
        dialogs->directories.push_back(out);
        window->select_output_dir();
        dialogs->files.push_back({clip});
        window->browse_file();
        ui.quality_menu->setCurrentText("archive");
        ui.cookies_menu->setCurrentText("firefox");
        ui.files_at_once_menu->setCurrentText("3");
        ui.proxy_menu->setCurrentText("Quarter size");
        ui.purpose_menu->setCurrentText("Upload (H.264 .mp4)");
        // Proxies are made for the editing copy only.
        EXPECT_FALSE(ui.proxy_menu->isEnabled());
        ui.mode_switch->click();
    }
    {
        QWidget root;
        FakeDialogs* dialogs = nullptr;
        const auto window = open_window(root, dialogs);
        const Controls ui(window.get());
        EXPECT_EQ(ui.output_dir_path_label->text(), out);
        EXPECT_EQ(ui.quality_menu->currentText(), "archive");
        EXPECT_EQ(ui.cookies_menu->currentText(), "firefox");
        EXPECT_EQ(ui.files_at_once_menu->currentText(), "3");
        EXPECT_EQ(ui.purpose_menu->currentText(), "Upload (H.264 .mp4)");
        // An upload takes no proxy: the menu says so, and keeps the choice for the editing kind.
        EXPECT_EQ(ui.proxy_menu->currentText(), "");
        EXPECT_FALSE(ui.proxy_menu->isEnabled());
        ui.purpose_menu->setCurrentText("Editing (DNxHR .mov)");
        EXPECT_TRUE(ui.proxy_menu->isEnabled());
        EXPECT_EQ(ui.proxy_menu->currentText(), "Quarter size");
        EXPECT_FALSE(ui.mode_switch->isChecked());
        EXPECT_FALSE(is_dark(background_of(ui.filepath_label)));
        // The chosen file itself is not kept, only where Browse looked.
        EXPECT_EQ(ui.filepath_label->text(), "No file selected");
        window->browse_file();
        EXPECT_EQ(dialogs->last_start_dir, QString::fromStdString(footage.str()));
    }
    fs::remove(footage / "out");
    {
        QWidget root;
        FakeDialogs* dialogs = nullptr;
        const auto window = open_window(root, dialogs);
        EXPECT_EQ(Controls(window.get()).output_dir_path_label->text(), "No directory selected");
    }
}

// A run killed while writing into the remembered directory left its hidden partial files, there
// and in a card's subfolder's Proxy folder; the next start removes them (off the event thread),
// but not one that a running copy (here the test itself) holds.
TEST(RememberedChoices, TheNextStartRemovesWhatAKilledRunLeftInTheOutputDirectory) {
    const vc::test::TempDir out;
    const std::string stale = out / ".clip_DR_compatible.partial-Ab12Cd.mov";
    vc::test::write_file(stale, "left by a killed run");
    const std::string proxy = out / "DCIM/100CANON/Proxy";
    fs::create_directories(proxy);
    const std::string stale_proxy = proxy + "/.MVI_0001_DR_compatible.partial-Ef34Gh.mov";
    vc::test::write_file(stale_proxy, "left by a killed run");
    const vc::PartialFile held(out / "other_DR_compatible.mov");
    QSettings().setValue("output_dir", QString::fromStdString(out.str()));

    QWidget root;
    FakeDialogs* dialogs = nullptr;
    std::unique_ptr<VideoConverterGUI> window;
    const auto console = vc::test::capture_standard_streams([&] {
        window = open_window(root, dialogs);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !fs::exists(stale) && !fs::exists(stale_proxy); }, 10000));
        // The window's disk work is done before it is gone, the line on the console with it.
        window.reset();
    });
    EXPECT_TRUE(fs::exists(held.path()));
    for (const std::string& folder : {out.str(), proxy}) {
        EXPECT_NE(console.out.find("Removed 1 unfinished file left by an earlier run in '" +
                                   folder + "'."),
                  std::string::npos)
            << console.out;
    }
}

TEST(OpenWith, ExistingFilesAreChosenAndTheRestIsNamedOnTheConsole) {
    const vc::test::TempDir dir;
    vc::test::write_file(dir / "a.mp4", "a");
    vc::test::write_file(dir / "b.mov", "b");
    std::filesystem::create_directories(dir.path() / "folder/DCIM/100CANON");
    vc::test::write_file(dir / "folder/DCIM/100CANON/c.mp4", "c");
    std::ostringstream console;
    const QStringList entries = entries_to_open(
        {QString::fromStdString(dir / "a.mp4"), QString::fromStdString(dir / "missing.mp4"),
         QString::fromStdString(dir / "b.mov"), QString::fromStdString(dir / "folder")},
        console);
    // The order given is kept, and the folder stays a single entry; its files are looked up only
    // by the window.
    EXPECT_EQ(entries, QStringList({QString::fromStdString(dir / "a.mp4"),
                                    QString::fromStdString(dir / "b.mov"),
                                    QString::fromStdString(dir / "folder")}));
    EXPECT_EQ(console.str(),
              "Not opening '" + (dir / "missing.mp4") + "': there is no such file.\n");

    // A folder opened with the program is read through all its subfolders, as a dropped one.
    QWidget root;
    FakeDialogs* dialogs = nullptr;
    const auto window = open_window(root, dialogs);
    window->choose_entries(entries);
    const Controls controls(window.get());
    // The folder's contents arrive later, while events are handled: two files named directly and
    // one found in the folder make three.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controls.filepath_label->text() == "3 files selected"; }, 60000))
        << controls.filepath_label->text().toStdString();
    // The tooltip holds one path per line. The folder was given last, so its file is on the last
    // line.
    EXPECT_EQ(controls.filepath_label->toolTip().split('\n').back(),
              QString::fromStdString(dir / "folder/DCIM/100CANON/c.mp4"));
}

TEST_F(WindowTest, TabFollowsTheControlsAndEveryControlHasAnAccessibleName) {
    show();
    QApplication::setActiveWindow(&root);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    // Cancel and Retry Failed are disabled while nothing runs, so Tab passes them by.
    const QList<QWidget*> order = {
        ui->mode_switch,  ui->about_button,   ui->browse_button,     ui->add_folder_button,
        ui->watch_button, ui->url_entry,      ui->quality_menu,      ui->purpose_menu,
        ui->proxy_menu,   ui->cookies_menu,   ui->output_dir_button, ui->files_at_once_menu,
        ui->queue_list,   ui->convert_button, ui->mode_switch};
    order.front()->setFocus(Qt::TabFocusReason);
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        ASSERT_EQ(QApplication::focusWidget(), order[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i + 1])
            << "after " << order[i]->objectName().toStdString();
    }
    for (QWidget* control : controls_of(gui.get())) {
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
    }
}

TEST_F(WindowTest, EnterOnTheAddressStartsConvert) {
    show();
    // With an address given, Convert gets past its check for a file or URL and stops at the
    // missing directory.
    ui->url_entry->setText("https://example.com/watch?v=1");
    ui->url_entry->setFocus();
    QTest::keyClick(ui->url_entry, Qt::Key_Return);
    // Nothing is chosen yet, so Convert answers with its first box: it ran.
    EXPECT_EQ(dialogs->errors,
              (std::vector<FakeDialogs::Box>{{"Error", "Please select an output directory."}}))
        << "Convert did not run";
}

// F1 shows the version, the licence and the tools as found, looked for off the event thread.
TEST_F(WindowTest, AboutSaysTheVersionTheLicenceAndTheToolsFoundOrNot) {
    const vc::test::ScopedEnvironment no_ffprobe("FFPROBE_PATH", "/nonexistent/ffprobe");
    show();
    QApplication::setActiveWindow(&root);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    QTest::keyClick(gui.get(), Qt::Key_F1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->infos.empty(); }, 30000));
    EXPECT_EQ(dialogs->infos.front().title, "About Video Converter");
    const QStringList lines = dialogs->infos.front().text.split('\n');
    ASSERT_EQ(lines.size(), 7) << dialogs->infos.front().text.toStdString();
    EXPECT_EQ(lines[0], "Video Converter " VC_TEST_VERSION);
    EXPECT_EQ(lines[2], "Licence: GPL-3.0-or-later");
    for (const auto& [line, tool] :
         {std::pair{lines[4], "ffmpeg"}, std::pair{lines[6], "yt-dlp"}}) {
        const QString found = QStandardPaths::findExecutable(tool);
        ASSERT_FALSE(found.isEmpty()) << tool << " is needed by the tests";
        EXPECT_TRUE(line.startsWith(QString(tool) + ": " + found + ", version "))
            << line.toStdString();
        EXPECT_GT(line.size(), (QString(tool) + ": " + found + ", version ").size());
    }
    EXPECT_EQ(lines[5], "ffprobe: not found");
}

TEST(QtDialogs, TheSuccessBoxOffersToOpenTheFolder) {
    QtDialogs dialogs;
    QStringList buttons;
    // Queued before the box is shown, because show_success returns only when the box is closed;
    // the box's own event loop runs this, which reads the buttons and then presses OK.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* button : box->buttons()) {
            buttons << button->text();
        }
        box->button(QMessageBox::Ok)->click();
    });
    dialogs.show_success(nullptr, "Success", "Conversion completed successfully!", "/tmp");
    // Button texts can carry an & that marks the shortcut key, and their order can differ between
    // platforms, so both are evened out before comparing.
    buttons.replaceInStrings("&", "");
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"OK", "Open Folder"}));
}

// A box is a window of its own; it takes the colours of the window it belongs to, dark or light.
TEST_F(WindowTest, BoxesFollowTheWindowsTheme) {
    for (const bool dark : {true, false}) {
        ui->mode_switch->setChecked(dark);
        // Stays empty if no box was found, and an empty optional equals neither true nor false, so
        // the comparison below then fails.
        std::optional<bool> box_dark;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            box_dark = is_dark(box->palette().color(QPalette::Window));
            box->button(QMessageBox::Ok)->click();
        });
        // The real dialogs are used, not the fixture's fake, with the window as parent, since that
        // is where the box takes its colours from.
        QtDialogs().show_error(gui.get(), "Error", "Please select an output directory.");
        EXPECT_EQ(box_dark, dark);
    }
}

TEST(DesktopNotifier, WithoutASessionBusNothingIsSentAndNothingFails) {
    // Removed from the environment of the whole test process, not only for this call.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(DesktopNotifier().notify("Video Converter", "Converted clip.mp4."));
}

}  // namespace
