// The list before a run: how long the window takes from a choice of 20 files until every row is
// described (probed, planned and pictured), and its resident memory once 200 rows are listed and
// the window is idle. Prints two table rows for bench/run. Run it on the offscreen platform.
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/queue_model.h"
#include "gui/window.h"
#include "pipeline/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Answers the file dialog with the next list of files.
class Answers : public Dialogs {
  public:
    std::vector<QStringList> choices;
    std::optional<QStringList> open_files(QWidget*, const QString&) override {
        QStringList next = choices.front();
        choices.erase(choices.begin());
        return next;
    }
    std::optional<QString> choose_directory(QWidget*) override { return std::nullopt; }
    void show_error(QWidget*, const QString&, const QString& text) override {
        throw std::runtime_error(text.toStdString());
    }
    void show_info(QWidget*, const QString&, const QString&) override {}
    void show_success(QWidget*, const QString&, const QString&, const QString&) override {}
};

// Every row says what its file is and will become; with `pictures`, every row has its picture too.
bool all_described(const QAbstractItemModel& model, int count, bool pictures = true) {
    if (model.rowCount() != count) {
        return false;
    }
    for (int row = 0; row < count; ++row) {
        const QModelIndex index = model.index(row, 0);
        if (index.data(QueueModel::PlanRole).toString().isEmpty() ||
            (pictures && index.data(Qt::DecorationRole).isNull())) {
            return false;
        }
    }
    return true;
}

// Runs the event loop until `done` holds, looking every few milliseconds.
void wait_until(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) {
            loop.quit();
        }
    });
    check.start(5);
    loop.exec();
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const fs::path dir =
        fs::temp_directory_path() / ("vc-list-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    const auto made = vc::run_captured({"ffmpeg",
                                        "-nostdin",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc2=size=1920x1080:rate=25:duration=10",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=duration=10",
                                        "-c:v",
                                        "libx264",
                                        "-preset",
                                        "ultrafast",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-shortest",
                                        clip});
    if (made.outcome != vc::Outcome::succeeded) {
        std::fprintf(stderr, "could not make the clip: %s\n", made.err.c_str());
        return 1;
    }
    // A card's worth of clips: copies, so that each is a file of its own to the tools.
    const auto files = [&](const std::string& prefix, int count) {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const fs::path path = dir / (prefix + std::to_string(i) + ".mp4");
            fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
            paths.append(QString::fromStdString(path.string()));
        }
        return paths;
    };

    constexpr int runs = 5;
    auto answers = std::make_unique<Answers>();
    for (int run = 0; run < runs; ++run) {
        std::string prefix = "r";
        prefix += std::to_string(run);
        prefix += '_';
        answers->choices.push_back(files(prefix, 20));
    }
    answers->choices.push_back(files("many", 200));

    QWidget root;
    auto* window = new VideoConverterGUI(&root, std::move(answers));
    root.show();
    const QAbstractItemModel& model =
        *window->findChild<QAbstractItemView*>(QStringLiteral("queue_list"))->model();

    std::vector<double> seconds;
    std::vector<double> with_pictures;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        window->browse_file();
        wait_until([&] { return all_described(model, 20, false); });
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        wait_until([&] { return all_described(model, 20); });
        with_pictures.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(with_pictures.begin(), with_pictures.end());
    const double median = seconds[runs / 2];
    const double median_pictures = with_pictures[runs / 2];

    window->browse_file();
    wait_until([&] { return all_described(model, 200); });
    // Idle: nothing left to probe, the event loop quiet for a while.
    QEventLoop idle;
    QTimer::singleShot(2000, &idle, &QEventLoop::quit);
    idle.exec();
    const long mb = resident_kb() / 1024;

    fs::remove_all(dir);
    std::printf(
        "| Window: 20 files chosen to all 20 rows described (what each is and will become; 10 s "
        "1080p H.264 each), median of %d | %.2f s | < 3 s | %s |\n",
        runs, median, median < 3 ? "met" : "**missed**");
    std::printf("| … and every row's picture made too | %.2f s | | |\n", median_pictures);
    std::printf(
        "| Window: idle resident memory with 200 rows listed (offscreen) | %ld MB | < 80 MB | "
        "%s |\n",
        mb, mb < 80 ? "met" : "**missed**");
    return 0;
}
