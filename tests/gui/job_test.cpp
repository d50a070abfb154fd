// Whole jobs through the real window: real ffmpeg and yt-dlp on clips made here, the dialog seam
// answering the boxes.
#include <dirent.h>
#include <unistd.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "pipeline/converter.h"
#include "gui_fixture.h"
#include "http_server.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Box = FakeDialogs::Box;

// Clips shared by the tests of this file, made on first use.
const std::string& clip(const std::string& name) {
    static const vc::test::TempDir dir;
    static const std::map<std::string, vc::test::ClipOptions> recipes = {
        {"short.mp4", {.width = 320, .height = 240, .seconds = 0.5}},
        // Long enough to cancel mid-way: encoding it takes many seconds.
        {"long.mp4",
         {.width = 1920,
          .height = 1080,
          .seconds = 40,
          .rate = 25,
          .audio = false,
          .extra = {"-preset", "ultrafast"}}},
    };
    static std::map<std::string, std::string> made;
    if (!made.contains(name)) {
        const std::string path = dir / name;
        vc::test::make_clip(path, recipes.at(name));
        made[name] = path;
    }
    return made[name];
}

// The processes this program started that are still there (zombies included).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

class JobTest : public WindowTest {
  protected:
    vc::test::ScopedWorkingDir cwd;
    std::string out = cwd.dir() / "out";

    JobTest() { fs::create_directory(out); }

    void choose(const std::string& file, const std::string& directory) {
        if (!file.empty()) {
            dialogs->files.push_back(QString::fromStdString(file));
            gui->browse_file();
        }
        if (!directory.empty()) {
            dialogs->directories.push_back(QString::fromStdString(directory));
            gui->select_output_dir();
        }
    }

    // Presses Convert and lets the event loop run until the job has ended.
    void convert_and_wait(std::chrono::milliseconds limit = 60s) {
        gui->convert_button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, limit.count()));
        QCoreApplication::processEvents();
    }

    std::vector<std::string> files_in(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(JobTest, ALocalFileConverts) {
    choose(clip("short.mp4"), out);
    convert_and_wait();

    EXPECT_EQ(dialogs->infos,
              (std::vector<Box>{{"Success", "Conversion completed successfully!"}}));
    EXPECT_TRUE(dialogs->errors.empty());
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"short_DR_compatible.mov"}));
    EXPECT_EQ(gui->status_var.get(), "Conversion successful!");
    EXPECT_EQ(gui->progress->get(), 1.0);
    EXPECT_TRUE(gui->convert_button->isEnabled());
    EXPECT_FALSE(gui->cancel_button->isEnabled());
    EXPECT_EQ(gui->filepath_label->text(), QString::fromStdString(clip("short.mp4")));
}

TEST_F(JobTest, AFailureShowsTheLogTailOrWhyThereIsNone) {
    // Nothing reached ffmpeg yet: there is no log in this fresh working directory.
    const std::string notes = cwd.dir() / "notes.mp4";
    vc::test::write_file(notes, "not a video\n");
    choose(notes, out);
    convert_and_wait();
    const QString failure = "Conversion failed. Check logs for details.";
    EXPECT_EQ(gui->status_var.get(), "Error: " + failure);
    EXPECT_EQ(dialogs->errors, (std::vector<Box>{{"Error", "An error occurred: " + failure +
                                                               "\n\nCould not find log file."}}));
    EXPECT_EQ(gui->progress->get(), 0.0);
    EXPECT_TRUE(gui->convert_button->isEnabled());

    // A directory that is not there is refused before ffmpeg starts, so there is no log either.
    dialogs->errors.clear();
    choose(clip("short.mp4"), out + "/absent");
    convert_and_wait();
    EXPECT_EQ(dialogs->errors, (std::vector<Box>{{"Error", "An error occurred: " + failure +
                                                               "\n\nCould not find log file."}}));
    EXPECT_EQ(gui->progress->get(), 0.0);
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
        QWidget root;
        auto fake = std::make_unique<FakeDialogs>();
        FakeDialogs& answers = *fake;
        VideoConverterGUI window(&root, std::move(fake), QStringLiteral(VC_ASSETS_DIR));
        if (!c.file.empty()) {
            answers.files.push_back(QString::fromStdString(c.file));
            window.browse_file();
        }
        if (!c.directory.empty()) {
            answers.directories.push_back(QString::fromStdString(c.directory));
            window.select_output_dir();
        }
        window.url_entry->setText(c.url);
        window.convert_button->click();
        EXPECT_EQ(answers.errors, (std::vector<Box>{{"Error", c.box}}));
        EXPECT_EQ(window.filepath_label->text(), c.file_label);
        EXPECT_FALSE(window.conversion_thread.joinable());
        EXPECT_TRUE(window.convert_button->isEnabled());
        EXPECT_EQ(window.status_var.get(), "Ready");
    }
}

TEST_F(JobTest, AnAddressDownloadsThenConverts) {
    vc::test::TempDir site;
    fs::copy_file(clip("short.mp4"), site / "clip.mp4");
    vc::test::LocalHttpServer server(site.str());
    choose(clip("short.mp4"), out);  // the address wins over a chosen file
    gui->url_entry->setText(QString::fromStdString(server.url("clip.mp4")));
    convert_and_wait();

    EXPECT_TRUE(dialogs->errors.empty()) << dialogs->errors[0].text.toStdString();
    EXPECT_EQ(gui->filepath_label->text(), "Using URL");
    EXPECT_EQ(files_in(out),
              (std::vector<std::string>{"recoded_yt_dlp_downloaded_video_DR_compatible.mov",
                                        "yt_dlp_downloaded_video.mp4"}));

    // A failed download: the status says so, and the box shows the earlier job's log.
    dialogs->infos.clear();
    gui->url_entry->setText(QString::fromStdString(server.url("absent.mp4")));
    convert_and_wait();
    EXPECT_EQ(gui->status_var.get(), "Error: Download failed.");
    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_TRUE(dialogs->errors[0].text.startsWith(
        "An error occurred: Download failed.\n\nLast 10 lines of log:\n"));
    EXPECT_EQ(gui->progress->get(), 0.0);
    EXPECT_EQ(gui->progress->mode(), ProgressBar::Mode::determinate);
}

TEST_F(JobTest, CancelStopsTheEncoderAndLeavesNoPartialFile) {
    choose(clip("long.mp4"), out);
    gui->convert_button->click();
    // Wait until ffmpeg is well under way and the bar shows how long is left.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui->progress->caption().contains("left"); }, 60000))
        << gui->status_var.get().toStdString();
    EXPECT_GT(gui->progress->get(), 0.0);
    EXPECT_LT(gui->progress->get(), 1.0);

    bool convert_enabled_while_box_open = true;
    dialogs->while_info_open = [&](const Box&) {
        convert_enabled_while_box_open = gui->convert_button->isEnabled();
    };
    const auto start = std::chrono::steady_clock::now();
    gui->cancel_button->click();
    EXPECT_EQ(dialogs->infos, (std::vector<Box>{{"Cancel",
                                                 "Cancellation requested. The current "
                                                 "operation will try to stop."}}));
    EXPECT_FALSE(convert_enabled_while_box_open);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    QCoreApplication::processEvents();

    EXPECT_EQ(gui->status_var.get(), "Conversion cancelled.");
    EXPECT_TRUE(dialogs->errors.empty());
    EXPECT_TRUE(files_in(out).empty());
    EXPECT_TRUE(gui->convert_button->isEnabled());
    EXPECT_FALSE(gui->cancel_button->isEnabled());
    EXPECT_EQ(gui->progress->get(), 0.0);
    gui->conversion_thread.join();
    EXPECT_TRUE(children().empty());
}

TEST_F(JobTest, ClosingTheWindowDuringAJobEndsItPromptly) {
    choose(clip("long.mp4"), out);
    gui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui->progress->get() > 0; }, 60000));
    const auto start = std::chrono::steady_clock::now();
    gui.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(children().empty());
    EXPECT_TRUE(files_in(out).empty());
}

// The monitor on its own: an earlier run's file never moves the bar; a new run's does.
TEST_F(JobTest, TheMonitorIgnoresAnEarlierRunsFile) {
    vc::test::write_file(vc::PROGRESS_FILE_PATH, "out_time_ms=55000000\nprogress=end\n");
    const auto earlier = vc::stamp_of(vc::PROGRESS_FILE_PATH);
    std::jthread monitor([&](std::stop_token stop) { gui->_update_progress(60.0, earlier, stop); });
    QTest::qWait(400);
    EXPECT_EQ(gui->progress->get(), 0.0);

    std::this_thread::sleep_for(10ms);  // a new stamp even where the clock is coarse
    vc::test::write_file(vc::PROGRESS_FILE_PATH,
                         "out_time_ms=30000000\nspeed=2x\nprogress=continue\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui->progress->get() == 0.5; }, 3000));
    EXPECT_EQ(gui->progress->caption(), "50 % — 0:15 left");

    // Without a duration it reads on but never moves the bar.
    monitor.request_stop();
    monitor.join();
    gui->progress->set(0.25);
    std::jthread blind(
        [&](std::stop_token stop) { gui->_update_progress(std::nullopt, std::nullopt, stop); });
    QTest::qWait(300);
    EXPECT_EQ(gui->progress->get(), 0.25);
}

}  // namespace
