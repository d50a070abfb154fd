// Whole jobs through the real window: real ffmpeg and yt-dlp on clips made here, the dialog seam
// answering the boxes.
#include <dirent.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "gui/queue_model.h"
#include "gui/run_controller.h"
#include "gui_fixture.h"
#include "http_server.h"
#include "job_fixture.h"
#include "pipeline/convert/converter.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Box = FakeDialogs::Box;
using job_test::JobTest;

TEST_F(JobTest, ALocalFileConverts) {
    choose(job_clip("short.mp4"), out);
    convert_and_wait();

    // The box keeps its title and first line, and adds what the check read back from the file.
    ASSERT_EQ(dialogs->infos.size(), 1u);
    EXPECT_EQ(dialogs->infos[0].title, "Success");
    EXPECT_TRUE(dialogs->infos[0].text.startsWith(
        "Conversion completed successfully!\n\nChecked: DNxHR SQ 320×240, 10 fps constant, 1 PCM "
        "track (16-bit), "))
        << dialogs->infos[0].text.toStdString();
    EXPECT_EQ(dialogs->success_folder, QString::fromStdString(out));
    EXPECT_TRUE(dialogs->errors.empty());
    EXPECT_EQ(vc::test::names_in(out), (std::vector<std::string>{"short_DR_compatible.mov"}));
    EXPECT_TRUE(ui->status_label->text().startsWith("Conversion successful! Checked: DNxHR SQ"));
    EXPECT_EQ(ui->progress->get(), 1.0);
    EXPECT_TRUE(ui->convert_button->isEnabled());
    EXPECT_FALSE(ui->cancel_button->isEnabled());
    EXPECT_EQ(ui->filepath_label->text(), QString::fromStdString(job_clip("short.mp4")));
}

TEST_F(JobTest, AFailureBeforeTheEncoderSaysWhyWithoutALog) {
    // Nothing reached ffmpeg: there is no log of this file to show.
    const std::string notes = cwd.dir() / "notes.mp4";
    vc::test::write_file(notes, "not a video\n");
    choose(notes, out);
    convert_and_wait();
    const QString failure = "Conversion failed. Check logs for details.";
    const QString reason =
        QString::fromStdString(notes) + ": Invalid data found when processing input";
    EXPECT_EQ(ui->status_label->text(), "Error: " + reason);
    EXPECT_EQ(dialogs->errors,
              (std::vector<Box>{{"Error", "An error occurred: " + failure + "\n\n" + reason}}));
    EXPECT_EQ(ui->progress->get(), 0.0);
    EXPECT_TRUE(ui->convert_button->isEnabled());

    // A directory that is not there is refused before ffmpeg starts, so there is no log either.
    dialogs->errors.clear();
    choose(job_clip("short.mp4"), out + "/absent");
    convert_and_wait();
    const QString why = "Cannot write into the output directory '" + QString::fromStdString(out) +
                        "/absent': No such file or directory.";
    EXPECT_EQ(dialogs->errors,
              (std::vector<Box>{{"Error", "An error occurred: " + failure + "\n\n" + why}}));
    EXPECT_EQ(ui->status_label->text(), "Error: " + why);
    EXPECT_EQ(ui->progress->get(), 0.0);
}

// An ffmpeg whose log is not UTF-8 (a tag in Latin-1): its lines are shown with the bytes
// replaced, in the reason and in the box's tail of the log.
TEST_F(JobTest, ALogThatIsNotUtf8IsShownWithItsBadBytesReplaced) {
    const std::string ffmpeg = cwd.dir() / "ffmpeg";
    vc::test::write_script(ffmpeg,
                           "printf 'title : caf\\351\\nCould not open caf\\351\\n' >&2\n"
                           "exit 1\n");
    const vc::test::ScopedEnvironment path("FFMPEG_PATH", ffmpeg);
    choose(job_clip("short.mp4"), out);
    convert_and_wait();
    ASSERT_EQ(dialogs->errors.size(), 1u);
    const QString text = dialogs->errors[0].text;
    EXPECT_TRUE(
        text.contains("': Could not open caf\uFFFD\n\nLast 10 lines of log:\n"
                      "title : caf\uFFFD\nCould not open caf\uFFFD\n"))
        << text.toStdString();
    EXPECT_TRUE(ui->status_label->text().endsWith("Could not open caf\uFFFD"))
        << ui->status_label->text().toStdString();
}

// Each file tells its own story: a failed row's details show the last lines of its own encoder
// log and where that is, a file whose encoder never ran shows no log, and the fixed log in the
// working folder holds the last file that ran. The bar counts only the files the run tries, and
// the run's one box says that nothing was converted and why.
TEST_F(JobTest, EachFailedRowShowsItsOwnLogAndTheBarSkipsWhatFailedBefore) {
    const std::string ffmpeg = cwd.dir() / "ffmpeg";
    vc::test::write_script(ffmpeg, "echo \"ffmpeg was given: $*\" >&2\nexit 1\n");
    const vc::test::ScopedEnvironment path("FFMPEG_PATH", ffmpeg);
    const std::string notes = cwd.dir() / "notes.mp4";
    const std::string a = cwd.dir() / "a.mp4";
    const std::string b = cwd.dir() / "b.mp4";
    vc::test::write_file(notes, "not a video\n");
    fs::copy_file(job_clip("short.mp4"), a);
    fs::copy_file(job_clip("short.mp4"), b);
    dialogs->files.push_back(
        {QString::fromStdString(notes), QString::fromStdString(a), QString::fromStdString(b)});
    gui->browse_file();
    choose("", out);
    auto* model = ui->queue_list->model();
    const auto state = [&](int row) { return model->index(row, 0).data(QueueModel::StateRole); };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return state(0).toInt() == static_cast<int>(RowState::unreadable); }, 20000));

    std::vector<QString> captions;
    QObject::connect(gui->findChild<RunController*>(), &RunController::progressChanged,
                     [&](double, const QString& caption) { captions.push_back(caption); });
    convert_and_wait();
    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(captions.front(), "0 % · 0 of 2 done");

    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_EQ(dialogs->errors[0].title, "Nothing converted");
    EXPECT_TRUE(
        dialogs->errors[0].text.startsWith("None of the 3 files could be converted:\n\n"
                                           "notes.mp4: Invalid data found"))
        << dialogs->errors[0].text.toStdString();

    const auto details = [&](int row) {
        return model->index(row, 0).data(Qt::ToolTipRole).toString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return details(2).contains("\n\nLog: "); }, 10000))
        << details(2).toStdString();
    EXPECT_FALSE(details(0).contains("Log")) << details(0).toStdString();
    for (const auto& [row, own, other] : {std::tuple{1, a, b}, std::tuple{2, b, a}}) {
        const QString text = details(row);
        SCOPED_TRACE(text.toStdString());
        EXPECT_TRUE(text.contains("Last 10 lines of log:\nffmpeg was given: "));
        EXPECT_TRUE(text.contains(QString::fromStdString(own)));
        EXPECT_FALSE(text.contains(QString::fromStdString(other)));
        const std::string log = text.mid(text.indexOf("\n\nLog: ") + 7).toStdString();
        EXPECT_TRUE(log.ends_with("-" + fs::path(own).filename().string() + ".log")) << log;
        EXPECT_NE(vc::test::read_file(log).find(own), std::string::npos);
    }
    EXPECT_NE(vc::test::read_file(cwd.dir() / "ffmpeg_output.log").find(b), std::string::npos);
}

TEST_F(JobTest, MissingChoicesAreRefusedBeforeAnyThreadStarts) {
    const struct {
        std::string file;
        QString url;
        std::string directory;
        QString box;
        QString file_label;
    } cases[] = {
        {"", "", "", "Please select a file or enter a URL.", "No file selected"},
        {"", "", "/tmp", "Please select a file or enter a URL.", "No file selected"},
        {"/videos/a.mp4", "", "", "Please select an output directory.", "/videos/a.mp4"},
        {"/videos/a.mp4", "http://127.0.0.1:9/v", "", "Please select an output directory.",
         "Using URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box.toStdString());
        QSettings().clear();  // a first run: no directory remembered
        QWidget root;
        auto fake = std::make_unique<FakeDialogs>();
        FakeDialogs& answers = *fake;
        VideoConverterGUI window(&root, std::move(fake), QStringLiteral(VC_ASSETS_DIR));
        if (!c.file.empty()) {
            answers.files.push_back({QString::fromStdString(c.file)});
            window.browse_file();
        }
        if (!c.directory.empty()) {
            answers.directories.push_back(QString::fromStdString(c.directory));
            window.select_output_dir();
        }
        const Controls controls(&window);
        controls.url_entry->setText(c.url);
        controls.convert_button->click();
        EXPECT_EQ(answers.errors, (std::vector<Box>{{"Error", c.box}}));
        EXPECT_EQ(controls.filepath_label->text(), c.file_label);
        EXPECT_FALSE(window.job_running());
        EXPECT_TRUE(controls.convert_button->isEnabled());
        EXPECT_EQ(controls.status_label->text(), "Ready");
    }
}

TEST_F(JobTest, AnAddressDownloadsThenConverts) {
    vc::test::TempDir site;
    fs::copy_file(job_clip("short.mp4"), site / "clip.mp4");
    vc::test::LocalHttpServer server(site.str());
    choose(job_clip("short.mp4"), out);  // the address wins over a chosen file
    ui->url_entry->setText(QString::fromStdString(server.url("clip.mp4")));
    convert_and_wait();

    EXPECT_TRUE(dialogs->errors.empty()) << dialogs->errors[0].text.toStdString();
    EXPECT_EQ(ui->filepath_label->text(), "Using URL");
    EXPECT_EQ(vc::test::names_in(out),
              (std::vector<std::string>{"clip.mp4", "recoded_clip_DR_compatible.mov"}));
    // The row took the downloaded file's name and is described as a chosen file is.
    const QModelIndex row = ui->queue_list->model()->index(0, 0);
    EXPECT_EQ(row.data(Qt::DisplayRole).toString(), "clip.mp4");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return row.data(QueueModel::DescriptionRole).toString().startsWith("H.264 "); },
        30000))
        << row.data(QueueModel::DescriptionRole).toString().toStdString();

    // A failed download: the status and the box say why in yt-dlp's words; the earlier job's log
    // is not its own, so the box shows none.
    dialogs->infos.clear();
    const QString absent = QString::fromStdString(server.url("absent.mp4"));
    ui->url_entry->setText(absent);
    convert_and_wait();
    EXPECT_TRUE(ui->status_label->text().startsWith("Error: Could not download '" + absent + "': "))
        << ui->status_label->text().toStdString();
    EXPECT_TRUE(ui->status_label->text().contains("HTTP Error 404"));
    ASSERT_EQ(dialogs->errors.size(), 1u);
    const QString text = dialogs->errors[0].text;
    EXPECT_TRUE(text.startsWith("An error occurred: Download failed.\n\nCould not download '" +
                                absent + "': "))
        << text.toStdString();
    EXPECT_TRUE(text.contains("404")) << text.toStdString();
    EXPECT_FALSE(text.contains("Last 10 lines of log")) << text.toStdString();
    EXPECT_EQ(ui->progress->get(), 0.0);
    EXPECT_EQ(ui->progress->mode(), ProgressBar::Mode::determinate);
}

// An address that has been run leaves its field: a file chosen after it is what the next Convert
// converts, and the address is not downloaded again.
TEST_F(JobTest, AFileChosenAfterAnAddressRunIsWhatConvertsNext) {
    vc::test::TempDir site;
    fs::copy_file(job_clip("short.mp4"), site / "clip.mp4");
    vc::test::LocalHttpServer server(site.str());
    choose("", out);
    ui->url_entry->setText(QString::fromStdString(server.url("clip.mp4")));
    convert_and_wait();
    ASSERT_TRUE(dialogs->errors.empty()) << dialogs->errors[0].text.toStdString();
    EXPECT_EQ(ui->url_entry->text(), "");

    choose(job_clip("short.mp4"), "");
    EXPECT_EQ(ui->filepath_label->text(), QString::fromStdString(job_clip("short.mp4")));
    convert_and_wait();
    EXPECT_TRUE(dialogs->errors.empty()) << dialogs->errors[0].text.toStdString();
    EXPECT_EQ(vc::test::names_in(out),
              (std::vector<std::string>{"clip.mp4", "recoded_clip_DR_compatible.mov",
                                        "short_DR_compatible.mov"}));
    auto* model = ui->queue_list->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(1, 0).data(QueueModel::StateRole).toInt(),
              static_cast<int>(RowState::done));
}

// What the bar showed while the status said "Downloading video...".
struct BarSample {
    ProgressBar::Mode mode;
    double value;
    QString caption;
};

TEST_F(JobTest, ADownloadShowsItsPercentageOrBouncesWithoutASize) {
    vc::test::TempDir site;
    fs::copy_file(job_clip("short.mp4"), site / "clip.mp4");
    for (const bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "with a length" : "without a length");
        vc::test::LocalHttpServer server(
            site.str(), {.chunk_bytes = 1024, .pause_ms = 50, .content_length = sized});
        choose("", out);
        ui->url_entry->setText(QString::fromStdString(server.url("clip.mp4")));
        std::vector<BarSample> seen;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (ui->status_label->text() == "Downloading video...") {
                seen.push_back(
                    {ui->progress->mode(), ui->progress->get(), ui->progress->caption()});
            }
        });
        watcher.start(5);
        convert_and_wait();

        EXPECT_TRUE(dialogs->errors.empty());
        ASSERT_FALSE(seen.empty());
        const bool rose_before_the_end =
            std::any_of(seen.begin(), seen.end(), [](const BarSample& sample) {
                return sample.mode == ProgressBar::Mode::determinate && sample.value > 0 &&
                       sample.value < 1 && sample.caption.contains(" %");
            });
        const bool bounced = std::any_of(seen.begin(), seen.end(), [](const BarSample& s) {
            return s.mode == ProgressBar::Mode::indeterminate;
        });
        // Without a size there is no percentage to show until yt-dlp's closing report.
        EXPECT_EQ(rose_before_the_end, sized);
        EXPECT_TRUE(bounced);
        dialogs->infos.clear();
    }
}

TEST_F(JobTest, EscapeCancelsStopsTheEncoderAndLeavesNoPartialFile) {
    show();
    QApplication::setActiveWindow(&root);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    choose(job_clip("long.mp4"), out);
    // The row's picture is made by a tool of the list's own: once it is there, every tool left
    // after the stop would be the run's.
    const QModelIndex row = ui->queue_list->model()->index(0, 0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !row.data(Qt::DecorationRole).value<QPixmap>().isNull(); }, 60000))
        << "the row had no picture within a minute";
    ui->convert_button->click();
    // Wait until ffmpeg is well under way and the bar shows how long is left.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->progress->caption().contains("left"); }, 60000))
        << ui->status_label->text().toStdString();
    EXPECT_GT(ui->progress->get(), 0.0);
    EXPECT_LT(ui->progress->get(), 1.0);
    // The title says how far the run is, for the task bar and the window list.
    EXPECT_TRUE(
        QRegularExpression("^\\d{1,2} % — Video Converter$").match(root.windowTitle()).hasMatch())
        << root.windowTitle().toStdString();

    bool convert_enabled_while_box_open = true;
    dialogs->while_info_open = [&](const Box&) {
        convert_enabled_while_box_open = ui->convert_button->isEnabled();
        EXPECT_EQ(ui->status_label->text(), "Cancellation requested...");
    };
    QTest::keyClick(gui.get(), Qt::Key_Escape);
    EXPECT_EQ(dialogs->infos, (std::vector<Box>{{"Cancel",
                                                 "Cancellation requested. The current "
                                                 "operation will try to stop."}}));
    EXPECT_FALSE(convert_enabled_while_box_open);
    // A guard only: the encoder gets two seconds to stop; the empty folder below shows that the
    // encode did not run to its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000))
        << "the job was still running a minute after Escape";
    QCoreApplication::processEvents();

    EXPECT_EQ(ui->status_label->text(), "Conversion cancelled.");
    EXPECT_FALSE(dialogs->notice_open) << "the box still said the stop was pending";
    EXPECT_EQ(root.windowTitle(), "Video Converter");
    EXPECT_TRUE(dialogs->errors.empty());
    EXPECT_TRUE(vc::test::names_in(out).empty());
    EXPECT_TRUE(ui->convert_button->isEnabled());
    EXPECT_FALSE(ui->cancel_button->isEnabled());
    EXPECT_EQ(ui->progress->get(), 0.0);
    EXPECT_TRUE(vc::test::children_of(::getpid()).empty());
}

TEST_F(JobTest, ClosingTheWindowDuringAJobEndsItPromptly) {
    choose(job_clip("long.mp4"), out);
    ui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->progress->get() > 0; }, 60000));
    const auto start = std::chrono::steady_clock::now();
    gui.reset();
    // Generous for a busy machine; the empty folder below shows the encode was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s)
        << "closing the window took longer than half a minute";
    EXPECT_TRUE(vc::test::children_of(::getpid()).empty());
    EXPECT_TRUE(vc::test::names_in(out).empty());
}

// Callers that drive the window through its controls alone: the file label's text is the chosen
// file, the directory label's the output directory, and Convert goes the whole way from there.
TEST_F(JobTest, TheLabelsAreTheRecordOfWhatIsChosen) {
    enum class Ending { success, failure, cancel };
    const struct {
        const char* name;
        // What was in the list before the caller wrote the labels.
        std::vector<std::string> listed_before;
        std::string file;
        Ending ending;
    } cases[] = {
        {"a good clip", {}, job_clip("short.mp4"), Ending::success},
        {"the label replaces the files listed",
         {job_clip("long.mp4"), job_clip("long.mp4")},
         job_clip("short.mp4"),
         Ending::success},
        {"not a video", {}, cwd.dir() / "notes.mp4", Ending::failure},
        {"a long clip, cancelled", {}, job_clip("long.mp4"), Ending::cancel},
    };
    vc::test::write_file(cwd.dir() / "notes.mp4", "not a video\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSettings().clear();
        QWidget root;
        auto fake = std::make_unique<FakeDialogs>();
        FakeDialogs& answers = *fake;
        VideoConverterGUI window(&root, std::move(fake), QStringLiteral(VC_ASSETS_DIR));
        const Controls controls(&window);
        if (!c.listed_before.empty()) {
            QStringList files;
            for (const std::string& file : c.listed_before) {
                files.append(QString::fromStdString(file));
            }
            window.choose_files(files);
            // A directory chosen with the dialog, which the caller's label then overrides.
            answers.directories.push_back(QString::fromStdString(cwd.dir().str()));
            window.select_output_dir();
        }
        const vc::test::TempDir target;
        controls.filepath_label->setText(QString::fromStdString(c.file));
        controls.output_dir_path_label->setText(QString::fromStdString(target.str()));

        controls.convert_button->click();
        ASSERT_TRUE(window.job_running());
        if (c.ending == Ending::cancel) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return controls.progress->caption().contains("left"); }, 60000));
            controls.cancel_button->click();
            EXPECT_EQ(answers.infos, (std::vector<Box>{{"Cancel",
                                                        "Cancellation requested. The current "
                                                        "operation will try to stop."}}));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.job_running(); }, 60000));
        QCoreApplication::processEvents();

        EXPECT_EQ(controls.queue_list->model()->rowCount(), 1);
        EXPECT_EQ(controls.filepath_label->text(), QString::fromStdString(c.file));
        const QString status = controls.status_label->text();
        switch (c.ending) {
            case Ending::success:
                ASSERT_EQ(answers.infos.size(), 1u);
                EXPECT_EQ(answers.infos[0].title, "Success");
                EXPECT_TRUE(status.startsWith("Conversion successful!")) << status.toStdString();
                EXPECT_EQ(vc::test::names_in(target.str()),
                          (std::vector<std::string>{"short_DR_compatible.mov"}));
                EXPECT_EQ(controls.progress->get(), 1.0);
                break;
            case Ending::failure: {
                const QString reason =
                    QString::fromStdString(c.file) + ": Invalid data found when processing input";
                EXPECT_EQ(status, "Error: " + reason);
                ASSERT_EQ(answers.errors.size(), 1u);
                EXPECT_EQ(answers.errors[0].title, "Error");
                EXPECT_TRUE(answers.errors[0].text.startsWith(
                    "An error occurred: Conversion failed. Check logs for details.\n\n" + reason))
                    << answers.errors[0].text.toStdString();
                EXPECT_TRUE(vc::test::names_in(target.str()).empty());
                break;
            }
            case Ending::cancel:
                EXPECT_EQ(status, "Conversion cancelled.");
                EXPECT_TRUE(answers.errors.empty());
                EXPECT_TRUE(vc::test::names_in(target.str()).empty());
                break;
        }
        EXPECT_TRUE(controls.convert_button->isEnabled());
        EXPECT_FALSE(controls.cancel_button->isEnabled());
        // Nothing went into the directory the dialog had chosen.
        EXPECT_FALSE(fs::exists(cwd.dir() / "short_DR_compatible.mov"));
    }
}

}  // namespace
