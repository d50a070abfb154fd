// How many times each source is probed: the window probes a file when it is added, and the run
// reuses that answer. ffprobe is a script here that writes down each of its command lines and then
// runs the real ffprobe, so the program must be started with FFPROBE_PATH naming it.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QSettings>
#include <QTest>
#include <filesystem>

#include "gui_fixture.h"
#include "pipeline/config.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> probe_lines_naming(const std::string& path) {
    std::vector<std::string> found;
    for (const std::string& line :
         vc::test::lines_of(vc::test::read_file(std::getenv("VC_PROBE_LOG")))) {
        // The source probe, not the check of the finished file.
        if (line.find("stream_disposition") != std::string::npos && line.ends_with(path)) {
            found.push_back(line);
        }
    }
    return found;
}

class ProbeCountJobTest : public WindowTest {
  protected:
    vc::test::ScopedWorkingDir cwd;
};

TEST_F(ProbeCountJobTest, EachSourceIsProbedOnceFromBeingAddedToBeingConverted) {
    const std::string out = cwd.dir() / "out";
    fs::create_directory(out);
    const std::string one = cwd.dir() / "one.mp4";
    const std::string two = cwd.dir() / "two.mp4";
    const std::string broken = cwd.dir() / "broken.mp4";
    vc::test::make_clip(one);
    vc::test::make_clip(two);
    vc::test::write_file(broken, "not a video\n");
    dialogs->directories.push_back(QString::fromStdString(out));
    gui->select_output_dir();
    dialogs->files.push_back(
        {QString::fromStdString(one), QString::fromStdString(broken), QString::fromStdString(two)});
    gui->browse_file();
    // At once: the run waits for the probes that have not answered yet rather than probing again.
    ui->convert_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, 60000));

    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_TRUE(fs::exists(out + "/one_DR_compatible.mov"));
    EXPECT_TRUE(fs::exists(out + "/two_DR_compatible.mov"));
    for (const std::string& source : {one, two, broken}) {
        EXPECT_EQ(probe_lines_naming(source).size(), 1u) << source;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* log = std::getenv("VC_PROBE_LOG");
    if (log == nullptr) {
        std::string dir = (fs::temp_directory_path() / "vc-probes-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            return 1;
        }
        const std::string script = dir + "/ffprobe";
        vc::test::write_script(script,
                               "printf '%s\\n' \"$*\" >> \"$VC_PROBE_LOG\"\nexec ffprobe \"$@\"\n");
        ::setenv("VC_PROBE_LOG", (dir + "/probes.log").c_str(), 1);
        ::setenv("FFPROBE_PATH", script.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        return 127;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const fs::path dir = fs::path(log).parent_path();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.string()));
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("video-converter-tests"));
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}
