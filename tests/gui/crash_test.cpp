// A window killed with SIGKILL in the middle of a run, and started again: the queue comes back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/queue_model.h"
#include "gui_fixture.h"
#include "pipeline/jobs/saved_run.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool has_partial_file(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".partial-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether some process still holds the lock of a partial file in `dir`.
bool partial_file_locked(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".partial-") == std::string::npos) {
            continue;
        }
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (locked) {
            return true;
        }
    }
    return false;
}

// Run by CrashTest in a process of its own, which it then kills: three files, Convert, and wait.
TEST_F(WindowTest, DISABLED_CrashVictim) {
    const std::string dir = std::getenv("VC_TEST_VICTIM_DIR");
    dialogs->files.push_back({QString::fromStdString(dir + "/a.mp4"),
                              QString::fromStdString(dir + "/b.mp4"),
                              QString::fromStdString(dir + "/c.mp4")});
    gui->browse_file();
    dialogs->directories.push_back(QString::fromStdString(dir + "/out"));
    gui->select_output_dir();
    ui->quality_menu->setCurrentText(QStringLiteral("low"));
    ui->convert_button->click();
    QTest::qWait(120000);
}

TEST(CrashTest, AKilledRunsFilesComeBackWaitingAndConvert) {
    const vc::test::TempDir dir;
    const vc::test::ScopedWorkingDir cwd;
    // The first clip takes seconds to encode: long enough to be killed in the middle of it.
    vc::test::make_clip(dir / "a.mp4", {.width = 1280,
                                        .height = 720,
                                        .seconds = 20,
                                        .rate = 25,
                                        .extra = {"-preset", "ultrafast"}});
    vc::test::make_clip(dir / "b.mp4", {.width = 320, .height = 240, .seconds = 0.5});
    vc::test::make_clip(dir / "c.mp4", {.width = 320, .height = 240, .seconds = 0.5});
    fs::create_directory(dir / "out");
    const std::string data_home = dir / "data";
    const std::string saved = data_home + "/video-converter/interrupted-run.json";

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=WindowTest.DISABLED_CrashVictim",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env_text = {"VC_TEST_VICTIM_DIR=" + dir.str(),
                                         "VC_TEST_DATA_HOME=" + data_home};
    for (char** e = environ; *e; ++e) {
        env_text.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    for (auto& e : env_text)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t victim = 0;
    ASSERT_EQ(posix_spawn(&victim, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    // Killed once the run is kept on disk and ffmpeg writes the first file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool encoding = false;
    while (!encoding && std::chrono::steady_clock::now() < deadline) {
        encoding = fs::exists(saved) && has_partial_file(dir / "out");
        if (!encoding) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    ASSERT_TRUE(encoding) << "the victim never started encoding";
    // A child that the killed program had just forked shares its descriptors, the partial file's
    // lock among them, until it has started its tool or ended; on a loaded machine that can
    // outlast the kill by a moment.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !partial_file_locked(dir / "out"); }, 60000))
        << "the killed run's partial file was still locked a minute later";
    // A file the user deleted meanwhile comes back as failed.
    fs::remove(dir / "c.mp4");

    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    QWidget root;
    auto fake = std::make_unique<FakeDialogs>();
    FakeDialogs* dialogs = fake.get();
    VideoConverterGUI gui(&root, std::move(fake), QStringLiteral(VC_ASSETS_DIR));
    Controls ui(&gui);

    // The files are looked for off the event thread.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return ui.status_label->text() ==
                   "2 files from an interrupted run are waiting. Press Convert to go on.";
        },
        60000))
        << ui.status_label->text().toStdString();
    EXPECT_EQ(ui.output_dir_path_label->text().toStdString(), dir / "out");
    EXPECT_EQ(ui.quality_menu->currentText(), "low");
    auto* model = ui.queue_list->model();
    ASSERT_EQ(model->rowCount(), 3);
    const auto state = [&](int row) {
        return static_cast<RowState>(model->index(row, 0).data(QueueModel::StateRole).toInt());
    };
    EXPECT_EQ(state(0), RowState::waiting);
    EXPECT_EQ(state(1), RowState::waiting);
    EXPECT_EQ(state(2), RowState::failed);
    EXPECT_NE(model->index(2, 0).data(Qt::ToolTipRole).toString().indexOf("c.mp4"), -1);
    // The killed run's unfinished file goes as the window starts.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !has_partial_file(dir / "out"); }, 10000));
    EXPECT_FALSE(gui.job_running());

    ui.convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui.job_running(); }, 120000));
    QCoreApplication::processEvents();
    EXPECT_EQ(state(0), RowState::done);
    EXPECT_EQ(state(1), RowState::done);
    EXPECT_EQ(vc::test::names_in(dir / "out"),
              (std::vector<std::string>{"a_DR_compatible.mov", "b_DR_compatible.mov"}));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(dialogs->errors.empty());
    unsetenv("XDG_DATA_HOME");
}

// The interrupted run's files are looked for off the event thread; a choice made before they are
// back replaces them, as it would replace them once back, and the run is forgotten.
TEST(CrashTest, AChoiceMadeBeforeTheRestoreReplacesTheInterruptedRun) {
    const vc::test::TempDir dir;
    vc::test::write_file(dir / "old.mp4", "old");
    const std::string data_home = dir / "data";
    const std::string saved = data_home + "/video-converter/interrupted-run.json";
    vc::SavedRun run;
    run.output_dir = dir.str();
    run.quality = "low";
    run.items = {{dir / "old.mp4", false}};
    ASSERT_EQ(vc::save_run(run, saved), "");

    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    QWidget root;
    VideoConverterGUI gui(&root, std::make_unique<FakeDialogs>(), QStringLiteral(VC_ASSETS_DIR));
    Controls ui(&gui);
    // Before any event is handled, so before the restored items can be back.
    gui.choose_files({QString::fromStdString(dir / "new.mp4")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(saved); }, 60000))
        << "the replaced run was not forgotten";
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.filepath_label->text().toStdString(), dir / "new.mp4");
    EXPECT_EQ(ui.queue_list->model()->rowCount(), 1);
    EXPECT_EQ(ui.status_label->text(), "Ready");
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
