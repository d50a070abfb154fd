// The list of items in the real window: rows known before Convert, items added and removed while
// a run goes on, failed items retried, several addresses. Real ffprobe, ffmpeg and yt-dlp.
#include <QAbstractItemView>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "gui/queue_model.h"
#include "gui/queue_view.h"
#include "gui_fixture.h"
#include "http_server.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Named for the thread-sanitizer run, which takes every *JobTest.
class ListJobTest : public WindowTest {
  protected:
    // Members are set up in the order they are declared, so this has to stay above out, whose path
    // is built from it.
    vc::test::ScopedWorkingDir cwd;
    std::string out = cwd.dir() / "out";
    QAbstractItemView* list = ui->queue_list;
    QLabel* summary = ui->queue_summary;
    QPushButton* retry = ui->retry_button;

    ListJobTest() {
        fs::create_directory(out);
        // One file at a time, whatever the machine would choose: the next one waits its turn.
        ui->files_at_once_menu->setCurrentText("1");
        dialogs->directories.push_back(QString::fromStdString(out));
        gui->select_output_dir();
    }

    // Makes a clip in the test's own folder and hands back its path, ready for choose(). With no
    // options given, the clip has whatever ClipOptions defaults to.
    std::string clip(const std::string& name, const vc::test::ClipOptions& options = {}) {
        const std::string path = cwd.dir() / name;
        vc::test::make_clip(path, options);
        return path;
    }

    // Goes the way a user would, through the browse button. The list of paths has to be queued
    // first, since the click asks the dialog for it at once. Calling this again, even during a
    // run, adds rows to those already listed.
    void choose(const std::vector<std::string>& files) {
        QStringList paths;
        for (const auto& file : files) {
            paths.append(QString::fromStdString(file));
        }
        dialogs->files.push_back(paths);
        ui->browse_button->click();
    }

    // Counts and cell values are read through the view's own model, so the tests check what the
    // list is given to show.
    int rows() const { return list->model()->rowCount(); }
    QVariant at(int row, int role) const { return list->model()->index(row, 0).data(role); }
    // The model gives the state out as a number in a QVariant, hence the cast back to the enum.
    RowState state(int row) const {
        return static_cast<RowState>(at(row, QueueModel::StateRole).toInt());
    }
    QString state_text(int row) const { return at(row, QueueModel::StateTextRole).toString(); }

    // Every row's probe has answered (and every readable one has its picture).
    bool all_described() const {
        // Only waiting rows can hold this up: a row in another state, such as an unreadable one,
        // counts as answered. An empty list gives true at once, so check that there are rows
        // before waiting on this.
        for (int row = 0; row < rows(); ++row) {
            if (state(row) == RowState::waiting &&
                (at(row, QueueModel::DescriptionRole).toString().isEmpty() ||
                 at(row, Qt::DecorationRole).isNull())) {
                return false;
            }
        }
        return true;
    }

    // qWaitFor keeps the event loop turning, which lets the run's signals reach the window. The
    // last processEvents() delivers what was still queued when the run stopped, so rows and
    // dialogs are up to date for the checks. A timeout fails the test, but ASSERT_TRUE leaves only
    // this helper and the caller carries on.
    void wait_for_end(std::chrono::milliseconds limit = 90s) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, limit.count()));
        QCoreApplication::processEvents();
    }
};

TEST_F(ListJobTest, EveryFileIsDescribedBeforeConvertAndADamagedOneSaysWhy) {
    const std::string first = clip("first.mp4", {.width = 320, .height = 240, .seconds = 2});
    const std::string broken = cwd.dir() / "broken.mp4";
    vc::test::write_file(broken, "not a video\n");
    const std::string last = clip("last.mp4", {.width = 320, .height = 240, .seconds = 1});
    choose({first, broken, last, clip("extra.mp4")});
    ASSERT_EQ(rows(), 4);
    EXPECT_EQ(ui->filepath_label->text(), "4 files selected");
    ASSERT_TRUE(QTest::qWaitFor([&] { return all_described(); }, 60000))
        << "the rows were not all probed within a minute";

    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), "first.mp4");
    EXPECT_EQ(at(0, QueueModel::DescriptionRole).toString(),
              "H.264 320×240 10 fps · AAC mono · 0:02");
    EXPECT_TRUE(
        at(0, QueueModel::PlanRole).toString().startsWith("→ DNxHR SQ · PCM 16-bit · about "));
    // The 4:3 picture fills the row picture's height.
    EXPECT_EQ(at(0, Qt::DecorationRole).value<QPixmap>().size(), QSize(48, 36));
    EXPECT_EQ(state(1), RowState::unreadable);
    EXPECT_EQ(state_text(1), "Failed: Invalid data found when processing input");
    EXPECT_EQ(at(1, Qt::ToolTipRole).toString(),
              QString::fromStdString(broken) + ": Invalid data found when processing input");
    EXPECT_TRUE(retry->isEnabled());
    EXPECT_TRUE(summary->text().startsWith("4 files · about ")) << summary->text().toStdString();
    EXPECT_TRUE(summary->text().endsWith(" free in " + QString::fromStdString(out)));

    // Delete takes the selected waiting row out, and the label follows.
    list->setCurrentIndex(list->model()->index(3, 0));
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(rows(), 3);
    EXPECT_EQ(ui->filepath_label->text(), "3 files selected");

    // The quality menu changes what each row will become.
    ui->quality_menu->setCurrentText("high");
    EXPECT_TRUE(at(0, QueueModel::PlanRole).toString().startsWith("→ DNxHR HQ · "));
    ui->purpose_menu->setCurrentText("Upload (H.264 .mp4)");
    EXPECT_TRUE(
        at(0, QueueModel::PlanRole).toString().startsWith("→ H.264 High · AAC 320 kb/s · about "));
    ui->purpose_menu->setCurrentText("Editing (DNxHR .mov)");
    EXPECT_TRUE(at(0, QueueModel::PlanRole).toString().startsWith("→ DNxHR HQ · "));
    // So does the proxy menu; a picture too small to halve keeps its size in the proxy.
    ui->proxy_menu->setCurrentText("Half size");
    EXPECT_TRUE(at(0, QueueModel::PlanRole).toString().contains(" + proxy 320×240 · about "));
    ui->proxy_menu->setCurrentText("No proxies");
    EXPECT_FALSE(at(0, QueueModel::PlanRole).toString().contains("proxy"));

    ui->convert_button->click();
    EXPECT_FALSE(retry->isEnabled());
    wait_for_end();
    EXPECT_EQ(state(0), RowState::done);
    EXPECT_EQ(state(1), RowState::failed);
    EXPECT_EQ(state(2), RowState::done);
    EXPECT_TRUE(state_text(2).startsWith("Done in 0:0")) << state_text(2).toStdString();
    EXPECT_TRUE(state_text(2).endsWith(": last_DR_compatible.mov"));
    EXPECT_TRUE(at(2, Qt::ToolTipRole).toString().contains("Checked: DNxHR HQ 320×240"));
    // The one box of the run tells it whole, and offers the folder of what was converted.
    EXPECT_TRUE(dialogs->errors.empty());
    EXPECT_EQ(dialogs->infos, (std::vector<FakeDialogs::Box>{
                                  {"2 of 3 converted",
                                   "2 of 3 files were converted. Not converted:\n\nbroken.mp4: "
                                   "Invalid data found when processing input"}}));
    EXPECT_EQ(dialogs->success_folder, QString::fromStdString(out));

    // A finished row opens its folder; a failed one does nothing.
    show();
    for (const int row : {1, 2}) {
        list->scrollTo(list->model()->index(row, 0));
        const QRect place = list->visualRect(list->model()->index(row, 0));
        // As a person does it: a press and a release, then the second press.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, place.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, place.center());
    }
    EXPECT_EQ(dialogs->opened_folders, (std::vector<QString>{QString::fromStdString(out)}));
}

// A voice memo is a row with its sound and length, and becomes a WAV; it has no picture, and no
// proxy is planned or made for it.
TEST_F(ListJobTest, ASoundFileIsARowWithItsLengthAndBecomesAWav) {
    const std::string memo = cwd.dir() / "memo.m4a";
    vc::test::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "sine=sample_rate=48000:duration=3", "-ac", "2", "-c:a", "aac", memo});
    ui->proxy_menu->setCurrentText("Half size");
    choose({memo});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !at(0, QueueModel::DescriptionRole).toString().isEmpty(); }, 60000));
    EXPECT_EQ(at(0, QueueModel::DescriptionRole).toString(), "AAC stereo 48 kHz · 0:03");
    EXPECT_EQ(at(0, QueueModel::PlanRole).toString(), "→ PCM 16-bit WAV · about 576 kB");
    EXPECT_EQ(state(0), RowState::waiting);

    ui->convert_button->click();
    wait_for_end();
    EXPECT_EQ(state(0), RowState::done) << state_text(0).toStdString();
    EXPECT_TRUE(state_text(0).endsWith(": memo_DR_compatible.wav")) << state_text(0).toStdString();
    EXPECT_TRUE(
        at(0, Qt::ToolTipRole).toString().contains("Checked: PCM 16-bit WAV, 48 kHz stereo"));
    EXPECT_TRUE(at(0, Qt::DecorationRole).isNull());
    EXPECT_EQ(vc::test::names_in(out), std::vector<std::string>{"memo_DR_compatible.wav"});
}

// Seeking a tenth of the way into a transport stream with a single key frame finds nothing to
// decode; the row shows the first frame instead.
TEST_F(ListJobTest, AClipWithOneKeyFrameGetsItsFirstFrameAsItsPicture) {
    choose({clip("one_key.ts", {.width = 320,
                                .height = 240,
                                .seconds = 2,
                                .rate = 25,
                                .audio = false,
                                .extra = {"-g", "1000"}})});
    ASSERT_TRUE(QTest::qWaitFor([&] { return all_described(); }, 60000))
        << "no picture within a minute";
    EXPECT_EQ(at(0, Qt::DecorationRole).value<QPixmap>().size(), QSize(48, 36));
}

// Chosen GoPro chapters are looked into on the list's pool, then are one row, named after the
// first with the whole recording's length, and convert into one file named after the first.
TEST_F(ListJobTest, ChaptersOfOneRecordingAreOneRow) {
    const vc::test::ClipOptions second{.width = 320, .height = 240, .seconds = 1};
    choose({clip("GX010042.MP4", second), clip("GX020042.MP4", second), clip("other.mp4")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows() > 0; }, 60000))
        << "the chosen files did not become rows within a minute";
    ASSERT_EQ(rows(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return all_described(); }, 60000))
        << "the rows were not described within a minute";
    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), "GX010042.MP4 + 1 chapter");
    EXPECT_TRUE(at(0, QueueModel::DescriptionRole).toString().endsWith(" · 0:02"))
        << at(0, QueueModel::DescriptionRole).toString().toStdString();
    EXPECT_EQ(at(1, Qt::DisplayRole).toString(), "other.mp4");

    ui->convert_button->click();
    wait_for_end();
    EXPECT_EQ(vc::test::name_set_in(out),
              (std::set<std::string>{"GX010042_DR_compatible.mov", "other_DR_compatible.mov"}));
    EXPECT_EQ(state(0), RowState::done);
}

// An editor's export is never chapters: for upload, chosen files stay one row each.
TEST_F(ListJobTest, ChaptersChosenForUploadStayOneRowEach) {
    // Set before the files are chosen, so that they are added with upload already in force.
    ui->purpose_menu->setCurrentText("Upload (H.264 .mp4)");
    const vc::test::ClipOptions second{.width = 320, .height = 240, .seconds = 1};
    choose({clip("GX010042.MP4", second), clip("GX020042.MP4", second)});
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), "GX010042.MP4");
    EXPECT_EQ(at(1, Qt::DisplayRole).toString(), "GX020042.MP4");
}

// Another camera's files whose names follow each other are looked into on the list's pool before
// they become rows: one row where the second carries on the first's recording time.
TEST_F(ListJobTest, ConsecutiveFilesAreOneRowWhenTheSecondCarriesOnTheFirst) {
    // Writes a recording time into a one-second clip, so the time at which the next part should
    // start is known exactly.
    const auto recorded_at = [](const std::string& time) {
        return vc::test::ClipOptions{.seconds = 1, .extra = {"-metadata", "creation_time=" + time}};
    };
    // The first clip starts at 10:00:00 and lasts one second, so one starting at 10:00:01 carries
    // it on. The third starts an hour later and stays apart, although its name is next in line.
    choose({clip("DJI_0001.MP4", recorded_at("2024-05-01T10:00:00Z")),
            clip("DJI_0002.MP4", recorded_at("2024-05-01T10:00:01Z")),
            clip("DJI_0003.MP4", recorded_at("2024-05-01T11:00:00Z"))});
    // The rows appear only once the files have been looked into, so the count is waited for before
    // it is checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows() > 0; }, 60000))
        << "the chosen files did not become rows within a minute";
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), "DJI_0001.MP4 + 1 part");
    EXPECT_EQ(at(1, Qt::DisplayRole).toString(), "DJI_0003.MP4");
    // The label counts rows, not files: three were chosen and it says two.
    EXPECT_EQ(ui->filepath_label->text(), "2 files selected");
}

// Delete on the row that runs stops it (control_test.cpp); here only a waiting row goes.
TEST_F(ListJobTest, FilesChosenDuringARunJoinItAndWaitingRowsCanBeRemoved) {
    const std::string slow = clip("slow.mp4", {.width = 1280,
                                               .height = 720,
                                               .seconds = 8,
                                               .rate = 25,
                                               .audio = false,
                                               .extra = {"-preset", "ultrafast"}});
    choose({slow});
    ui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state(0) == RowState::converting; }, 60000))
        << "the first row was not converting within a minute";

    choose({clip("joined.mp4"), clip("removed.mp4")});
    ASSERT_EQ(rows(), 3);
    list->selectionModel()->select(list->model()->index(2, 0), QItemSelectionModel::Select);
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(at(1, Qt::DisplayRole).toString(), "joined.mp4");

    wait_for_end();
    EXPECT_EQ(state(0), RowState::done);
    EXPECT_EQ(state(1), RowState::done);
    EXPECT_TRUE(dialogs->errors.empty());
    ASSERT_EQ(dialogs->infos.size(), 1u);
    EXPECT_EQ(dialogs->infos[0].text,
              "Conversion completed successfully!\n\nAll 2 files were converted.");
    EXPECT_TRUE(fs::exists(out + "/joined_DR_compatible.mov"));
    EXPECT_FALSE(fs::exists(out + "/removed_DR_compatible.mov"));
}

TEST_F(ListJobTest, UploadMakesAnMp4CopyOfEachFile) {
    // The source is made like an editor's export, DNxHR with PCM sound. The dnxhr_sq profile takes
    // 8-bit 4:2:2 pictures, hence the yuv422p.
    choose({clip("export.mov",
                 {.width = 320,
                  .height = 240,
                  .seconds = 1,
                  .pix_fmt = "yuv422p",
                  .extra = {"-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-c:a", "pcm_s16le"}})});
    ui->purpose_menu->setCurrentText("Upload (H.264 .mp4)");
    ASSERT_TRUE(QTest::qWaitFor([&] { return all_described(); }, 60000))
        << "the rows were not all probed within a minute";
    EXPECT_TRUE(at(0, QueueModel::PlanRole).toString().startsWith("→ H.264 High · AAC 320 kb/s"));
    ui->convert_button->click();
    wait_for_end();
    EXPECT_EQ(state(0), RowState::done);
    EXPECT_TRUE(state_text(0).endsWith(": export_upload.mp4")) << state_text(0).toStdString();
    EXPECT_TRUE(at(0, Qt::ToolTipRole).toString().contains("ready to upload"));
    // Comparing the full listing also shows that no .mov or partial file is left beside the copy.
    EXPECT_EQ(vc::test::names_in(out), std::vector<std::string>{"export_upload.mp4"});
}

TEST_F(ListJobTest, CancelLeavesTheItemsNotReachedWaitingForTheNextConvert) {
    choose({clip("slow.mp4", {.width = 1280,
                              .height = 720,
                              .seconds = 8,
                              .rate = 25,
                              .audio = false,
                              .extra = {"-preset", "ultrafast"}}),
            clip("later.mp4")});
    ui->convert_button->click();
    // Cancelling before the first row is converting would not test stopping an item halfway.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state(0) == RowState::converting; }, 60000))
        << "the first row was not converting within a minute";
    ui->cancel_button->click();
    wait_for_end();
    EXPECT_EQ(ui->status_label->text(), "Conversion cancelled.");
    EXPECT_EQ(state(0), RowState::cancelled);
    // An item the run never reached keeps its waiting state, which is what lets the next Convert
    // pick it up.
    EXPECT_EQ(state(1), RowState::waiting);

    // The stopped row taken out, Convert goes on with the one not reached.
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(rows(), 1);
    dialogs->infos.clear();
    ui->convert_button->click();
    wait_for_end();
    // Row 0 is now later.mp4, which moved up when the cancelled row was deleted.
    EXPECT_EQ(state(0), RowState::done);
    EXPECT_TRUE(fs::exists(out + "/later_DR_compatible.mov"));
    // Neither the cancelled conversion nor the second run may leave a file for the stopped item.
    EXPECT_FALSE(fs::exists(out + "/slow_DR_compatible.mov"));
}

TEST_F(ListJobTest, RetryConvertsAFailedFileOnceItIsMended) {
    const std::string good = clip("good.mp4");
    const std::string mended = cwd.dir() / "mended.mp4";
    // Plain text under an .mp4 name, so the first attempt at this file has to fail.
    vc::test::write_file(mended, "half a download\n");
    choose({good, mended});
    ui->convert_button->click();
    wait_for_end();
    ASSERT_EQ(state(1), RowState::failed);
    EXPECT_TRUE(retry->isEnabled());

    // The damaged file is already at this path, and copy_file reports an error for an existing
    // target unless told to overwrite it.
    fs::copy_file(good, mended, fs::copy_options::overwrite_existing);
    // Drops the first run's error, so the check after the retry sees only what the retry raised.
    dialogs->errors.clear();
    retry->click();
    wait_for_end();
    EXPECT_EQ(state(0), RowState::done);
    EXPECT_EQ(state(1), RowState::done);
    // With no failed row left there is nothing to retry, so the button goes off again.
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_TRUE(dialogs->errors.empty());
    EXPECT_TRUE(fs::exists(out + "/mended_DR_compatible.mov"));
    // The good file ran once only.
    EXPECT_FALSE(fs::exists(out + "/good_DR_compatible_1.mov"));
}

TEST_F(ListJobTest, TwoAddressesInTheEntryAreTwoDownloads) {
    vc::test::TempDir site;
    vc::test::make_clip(site / "one.mp4");
    vc::test::make_clip(site / "two.mp4", {.width = 320, .height = 180});
    vc::test::LocalHttpServer server(site.str());
    ui->url_entry->setText(
        QString::fromStdString(server.url("one.mp4") + "  \n" + server.url("two.mp4")));
    ui->convert_button->click();
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(ui->filepath_label->text(), "Using URL");
    wait_for_end();
    EXPECT_TRUE(dialogs->errors.empty()) << dialogs->errors[0].text.toStdString();
    EXPECT_EQ(state(0), RowState::done);
    EXPECT_EQ(state(1), RowState::done);
    // Each row is named after its download.
    EXPECT_EQ(at(1, Qt::DisplayRole).toString(), "two.mp4");
    std::size_t converted = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        converted += entry.path().extension() == ".mov" ? 1 : 0;
    }
    EXPECT_EQ(converted, 2u);
}

}  // namespace
