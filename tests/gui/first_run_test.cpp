// The window a new user meets: nothing chosen, nothing remembered, an empty home.
#include <QCoreApplication>
#include <filesystem>

#include "gui_fixture.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Clicks the three choosing buttons in two rounds and reads back what each dialog was asked. The
// first round runs with a bare home and no answers queued; the second creates folders and queues
// answers, so each starting directory shows what the earlier clicks left behind.
TEST(FirstStart, SaysReadyAndEachDialogSaysWhatItIsForAndOpensWhereTheVideosAre) {
    const vc::test::TempDir home;
    const vc::test::ScopedEnvironment empty_home("HOME", home.str());
    QWidget root;
    auto owned = std::make_unique<FakeDialogs>();
    // Taken before the move: moving the unique_ptr hands over ownership but leaves the object at
    // the same address.
    FakeDialogs& dialogs = *owned;
    VideoConverterGUI gui(&root, std::move(owned), QStringLiteral(VC_ASSETS_DIR));
    const Controls ui(&gui);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    // As the program starts when it is given no files.
    gui.choose_entries({});
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.status_label->text(), "Ready");
    EXPECT_EQ(ui.output_dir_path_label->text(), "No directory selected");
    // The label keeps two texts: text() still reports that nothing is chosen, while shown_text()
    // gives the user the hint.
    EXPECT_EQ(ui.output_dir_path_label->shown_text(), "Choose where the converted files go");

    // No videos folder yet: home.
    ui.browse_button->click();
    ui.add_folder_button->click();
    ui.output_dir_button->click();
    // The questions are indexed below in click order, so a wrong count has to end the test here.
    ASSERT_EQ(dialogs.questions.size(), 3u);
    const QString videos_filter = dialogs.questions[0].filters.value(0);
    EXPECT_TRUE(videos_filter.startsWith("Videos (*.mp4 *.m4v *.mov "))
        << videos_filter.toStdString();
    EXPECT_TRUE(videos_filter.contains(" *.MTS ")) << "cameras name their files in capitals";
    EXPECT_EQ(dialogs.questions[0].filters.value(1), "All files (*)");
    const QString titles[] = {"Choose videos to convert", "Choose a folder of videos",
                              "Choose where the converted files go"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dialogs.questions[i].title, titles[i]);
        EXPECT_EQ(dialogs.questions[i].start_dir, q(home.str()));
    }

    // With one, the videos folder; then where the user last was.
    fs::create_directories(home / "Videos");
    fs::create_directories(home / "card/DCIM");
    fs::create_directories(home / "out");
    dialogs.questions.clear();
    dialogs.files = {{q(home / "card/DCIM/a.mp4")}};
    // One list answers both folder buttons, in click order: "" for the first output click,
    // card/DCIM for Add Folder, out for the second output click, "" for the last.
    dialogs.directories = {"", q(home / "card/DCIM"), q(home / "out"), ""};
    ui.browse_button->click();
    ui.output_dir_button->click();
    ui.browse_button->click();
    ui.add_folder_button->click();
    ui.output_dir_button->click();
    ui.output_dir_button->click();
    std::vector<QString> starts;
    for (const DialogQuestion& question : dialogs.questions) {
        starts.push_back(question.start_dir);
    }
    // The output dialog keeps a place of its own: its second click still starts in Videos although
    // Browse has moved to card/DCIM, and only its third starts in out.
    EXPECT_EQ(starts,
              (std::vector<QString>{q(home / "Videos"), q(home / "Videos"), q(home / "card/DCIM"),
                                    q(home / "card/DCIM"), q(home / "Videos"), q(home / "out")}));
    // The last output click was answered with an empty path, which leaves the earlier choice
    // standing.
    EXPECT_EQ(ui.output_dir_path_label->shown_text(), q(home / "out"));
}

}  // namespace
