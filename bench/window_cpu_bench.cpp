// The program's own CPU use while the window runs a long conversion: the event thread, the job
// thread and the progress monitor together (ffmpeg's own time is not counted). Prints one table
// row for bench/run. Run it on the offscreen platform.
#include <sys/resource.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench_support.h"
#include "gui/window.h"
#include "pipeline/tools/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Answers the window's dialogs with one file and one directory; boxes are closed at once.
class Answers : public Dialogs {
  public:
    Answers(QString file, QString directory) : file_(std::move(file)), dir_(std::move(directory)) {}
    // A filled optional stands for a dialog the user accepted, and every call gives the same clip.
    std::optional<QStringList> open_files(QWidget*, const QString&) override {
        return QStringList{file_};
    }
    std::optional<QString> choose_directory(QWidget*) override { return dir_; }
    void show_error(QWidget*, const QString&, const QString& text) override {
        throw std::runtime_error(text.toStdString());
    }
    void show_info(QWidget*, const QString&, const QString&) override {}
    void show_success(QWidget*, const QString&, const QString&, const QString&) override {}

  private:
    QString file_;
    QString dir_;
};

// User plus system time of all this process's threads so far. RUSAGE_SELF leaves child processes
// out, which keeps ffmpeg's work out of the figure.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Seconds plus microseconds as one number: 1 s and 500000 µs give 1.5.
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The process id keeps benchmarks running side by side out of each other's directory.
    const fs::path dir =
        fs::temp_directory_path() / ("vc-window-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "out");
    fs::current_path(dir);
    const std::string clip = (dir / "clip.mp4").string();
    if (!make_bench_clip(clip, "1920x1080", 20)) {
        return 1;
    }

    QWidget root;
    auto* window = new VideoConverterGUI(
        &root, std::make_unique<Answers>(QString::fromStdString(clip),
                                         QString::fromStdString((dir / "out").string())));
    root.show();
    // Both calls get their paths from Answers, and must come before the click so that the job has
    // its input and output.
    window->browse_file();
    window->select_output_dir();

    // Read only now, so that starting Qt and making the clip do not count.
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    // Widgets are looked up by object name, and findChild gives null for an unknown one, so a
    // rename in the window must be repeated here.
    window->findChild<QPushButton*>(QStringLiteral("convert_button"))->click();
    // A local event loop keeps the window working as it does for a user, while the timer asks
    // every 200 ms whether the job is over. The wall time can therefore run about 0.2 s past the
    // end.
    QEventLoop until_done;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!window->job_running()) {
            until_done.quit();
        }
    });
    check.start(200);
    until_done.exec();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    // Success is read from the label's wording, so this prefix must match the window's text.
    const bool converted = window->findChild<QLabel*>(QStringLiteral("status_label"))
                               ->text()
                               .startsWith(QStringLiteral("Conversion successful!"));

    // The working directory is inside `dir`, so the process steps out before deleting it.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    if (!converted) {
        std::fprintf(stderr, "the conversion failed\n");
        return 1;
    }
    // A share of one core: 0.3 s of CPU over 20 s gives 1.5 %.
    const double share = 100.0 * cpu / wall;
    std::printf(
        "| Window: the program's own CPU while it converts 20 s of 1080p (%.1f s) | %.2f %% "
        "of a core | < 2 %% | %s |\n",
        wall, share, share < 2 ? "met" : "**missed**");
    return 0;
}
