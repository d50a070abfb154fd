// How many times each source is probed: the window probes a file when it is added, and the run
// reuses that answer. ffprobe is a script here, named by FFPROBE_PATH, that writes down each of its
// command lines and then runs the real ffprobe.
#include <QTest>
#include <filesystem>

#include "gui_fixture.h"
#include "pipeline/base/config.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> probe_lines_naming(const std::string& log, const std::string& path) {
    std::vector<std::string> found;
    for (const std::string& line : vc::test::lines_of(vc::test::read_file(log))) {
        // The source probe, not the check of the finished file.
        if (line.find("stream_disposition") != std::string::npos && line.ends_with(path)) {
            found.push_back(line);
        }
    }
    return found;
}

// The counting ffprobe, named by FFPROBE_PATH for the test's lifetime.
class CountingProbe {
  public:
    CountingProbe() {
        vc::test::write_script(script_,
                               "printf '%s\\n' \"$*\" >> '" + log_ + "'\nexec ffprobe \"$@\"\n");
    }
    const std::string& log() const { return log_; }

  private:
    const vc::test::TempDir dir_;
    const std::string script_ = dir_ / "ffprobe";
    const std::string log_ = dir_ / "probes.log";
    const vc::test::ScopedEnvironment path_{"FFPROBE_PATH", script_};
};

class ProbeCountJobTest : public WindowTest {
  protected:
    CountingProbe probe;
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

    ASSERT_EQ(dialogs->infos.size(), 1u);
    EXPECT_EQ(dialogs->infos[0].title, "2 of 3 converted");
    EXPECT_TRUE(fs::exists(out + "/one_DR_compatible.mov"));
    EXPECT_TRUE(fs::exists(out + "/two_DR_compatible.mov"));
    for (const std::string& source : {one, two, broken}) {
        EXPECT_EQ(probe_lines_naming(probe.log(), source).size(), 1u) << source;
    }
}

}  // namespace
