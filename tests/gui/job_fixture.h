#pragma once

// The window with a working directory of its own and an output directory in it, for the tests
// that run whole jobs through it.
#include <QCoreApplication>
#include <QString>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <string>

#include "gui_fixture.h"
#include "support.h"

namespace job_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class JobTest : public WindowTest {
  protected:
    vc::test::ScopedWorkingDir cwd;
    std::string out = cwd.dir() / "out";

    JobTest() {
        fs::create_directory(out);
        // These runs follow their files in turn, whatever the machine would choose; several at
        // once are files_at_once_test's.
        ui->files_at_once_menu->setCurrentText("1");
    }

    void choose(const std::string& file, const std::string& directory) {
        if (!file.empty()) {
            dialogs->files.push_back({QString::fromStdString(file)});
            gui->browse_file();
        }
        if (!directory.empty()) {
            dialogs->directories.push_back(QString::fromStdString(directory));
            gui->select_output_dir();
        }
    }

    // Presses Convert and lets the event loop run until the job has ended.
    void convert_and_wait(std::chrono::milliseconds limit = 60s) {
        ui->convert_button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->job_running(); }, limit.count()));
        QCoreApplication::processEvents();
    }
};

}  // namespace job_test
