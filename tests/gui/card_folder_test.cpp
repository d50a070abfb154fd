// A folder added to the window is read through all its subfolders: a camera card's clips become
// rows that show when each was recorded, and a run writes them into the same tree under the
// output directory.
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "camera_card.h"
#include "gui/queue_model.h"
#include "gui_fixture.h"
#include "pipeline/media/probe.h"
#include "pipeline/sources/preview.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CardFolderTest : public WindowTest {
  protected:
    vc::test::ScopedWorkingDir cwd;

    // Null if the list ever gets a model of another type; the callers use the result unchecked.
    QueueModel* model() const { return qobject_cast<QueueModel*>(ui->queue_list->model()); }

    bool all_rows_described() const {
        for (const QueueRow& row : model()->rows()) {
            if (!row.source_info) {
                return false;
            }
        }
        // An empty list counts as not ready. Otherwise a wait on this would end at once, before
        // the folder has been read and its first row added.
        return !model()->rows().empty();
    }

    void add_folder(const fs::path& folder) {
        // The answer must be in place before the click, which is what makes the window ask for a
        // directory.
        dialogs->directories.push_back(QString::fromStdString(folder.string()));
        ui->add_folder_button->click();
    }
};

TEST_F(CardFolderTest, ACardsClipsBecomeDatedRowsAndConvertIntoTheirTree) {
    const fs::path card = cwd.dir().path() / "card";
    fs::create_directory(card);
    vc::test::make_camera_card(card.string());
    const std::vector<vc::test::CardClip> clips = vc::test::card_clips();

    add_folder(card);
    ASSERT_TRUE(QTest::qWaitFor([&] { return all_rows_described(); }, 60000))
        << "the card's rows were not all probed within a minute";
    const std::vector<QueueRow>& rows = model()->rows();
    // The loop indexes both lists with the same i, so the sizes must match first. It also requires
    // the rows to come in the order of card_clips().
    ASSERT_EQ(rows.size(), clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(clips[i].path);
        EXPECT_EQ(rows[i].item.source, (card / clips[i].path).string());
        // The subfolder is relative to the added folder: a clip at DCIM/100CANON/A.MOV gets
        // "DCIM/100CANON", and one at the top gets an empty string.
        EXPECT_EQ(rows[i].item.output_subdir, fs::path(clips[i].path).parent_path().string());
        const QModelIndex index = model()->index(static_cast<int>(i));
        const QString description = index.data(QueueModel::DescriptionRole).toString();
        const QString spoken = index.data(Qt::AccessibleDescriptionRole).toString();
        // A clip without a recording time must show no date. The continue also keeps it away from
        // the parse below, whose result is dereferenced unchecked.
        if (clips[i].recorded.empty()) {
            EXPECT_FALSE(description.contains(" · 2026-")) << description.toStdString();
            continue;
        }
        // The expected date is written by the program's own recorded_text, so what is tested is
        // where the date appears, not its format.
        const QString date =
            QString::fromStdString(vc::recorded_text(*vc::parse_creation_time(clips[i].recorded)));
        EXPECT_TRUE(description.endsWith(" · " + date)) << description.toStdString();
        EXPECT_TRUE(spoken.contains(date)) << spoken.toStdString();
    }

    const fs::path out = cwd.dir().path() / "out";
    fs::create_directory(out);
    dialogs->directories.push_back(QString::fromStdString(out.string()));
    gui->select_output_dir();
    ui->convert_button->click();
    // Relies on job_running() being true by the time the click returns; otherwise the wait would
    // end before anything was converted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 120000));
    EXPECT_TRUE(dialogs->errors.empty());
    for (const vc::test::CardClip& clip : clips) {
        const fs::path source(clip.path);
        // For example, DCIM/100CANON/A.MOV must end up as out/DCIM/100CANON/A_DR_compatible.mov.
        const fs::path output =
            out / source.parent_path() / (source.stem().string() + "_DR_compatible.mov");
        EXPECT_TRUE(fs::is_regular_file(output)) << output;
    }
}

// Root reads every folder; the window reads this one as an ordinary user would, for the moment
// the folder is read.
TEST_F(CardFolderTest, AnUnreadableSubfolderIsNamedAndTheRestIsAdded) {
    const fs::path top = cwd.dir().path() / "footage";
    fs::create_directories(top / "DCIM/100CANON");
    fs::create_directories(top / "DCIM/101CANON");
    vc::test::write_file((top / "DCIM/100CANON/MVI_0001.MOV").string(), "a");
    vc::test::write_file((top / "DCIM/101CANON/MVI_0002.MOV").string(), "b");
    // Reaching the readable clip takes execute permission on each folder above it, so these get
    // mode 0755, the temporary directory included.
    for (const fs::path& folder : {cwd.dir().path(), top, top / "DCIM", top / "DCIM/100CANON"}) {
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    // Closed only after its file is written, since without root nothing could be created in it any
    // more.
    fs::permissions(top / "DCIM/101CANON", fs::perms::none);
    constexpr uid_t NOBODY = 65534;
    // seteuid is tried only as root. On either way out the folder is opened again before the skip,
    // so that it can be cleaned up.
    if (::geteuid() != 0 || ::seteuid(NOBODY) != 0) {
        fs::permissions(top / "DCIM/101CANON", fs::perms::owner_all);
        GTEST_SKIP() << "cannot read the folder as an unprivileged user";
    }
    // The wait belongs inside the capture, while the user is still switched: the click may return
    // before the folder is read. On Linux the C library changes the effective user for all
    // threads, so a read on a worker thread is refused as well.
    const auto console = vc::test::capture_standard_streams([&] {
        add_folder(top);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return ui->filepath_label->text() != "No file selected"; }, 60000))
            << "the folder was not read within a minute";
    });
    // Only the effective user was changed, so the process may go back to root. This comes before
    // the checks, because reopening the folder and cleaning up need it.
    ASSERT_EQ(::seteuid(0), 0);
    fs::permissions(top / "DCIM/101CANON", fs::perms::owner_all);

    const std::string problem =
        "Cannot read the folder '" + (top / "DCIM/101CANON").string() + "': Permission denied.";
    // A path here, not a count, shows that exactly one file was added.
    EXPECT_EQ(ui->filepath_label->text().toStdString(),
              (top / "DCIM/100CANON/MVI_0001.MOV").string());
    EXPECT_EQ(ui->status_label->text().toStdString(), problem);
    EXPECT_NE(console.err.find(problem + "\n"), std::string::npos) << console.err;
}

}  // namespace
