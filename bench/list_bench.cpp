// The list before a run: how long the window takes from a choice of 20 files until every row is
// described (probed, planned and pictured), and its resident memory once 200 rows are listed and
// the window is idle. With --long-run N: N one-second clips converted in one run through the
// window, and what the window holds (open files, memory) and the time an item takes at the end of
// the run against its start. With --drop: the longest wait of a 10 ms timer on the event thread
// while a dropped folder of 60 earlier outputs and 2 new files is read. Prints table rows for
// bench/run. Run it on the offscreen platform.
#include <unistd.h>

#include <QPushButton>

#include <QAbstractItemView>
#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "gui/queue_model.h"
#include "gui/window.h"
#include "pipeline/tools/process.h"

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
    QString directory;
    std::optional<QString> choose_directory(QWidget*) override {
        if (directory.isEmpty()) {
            return std::nullopt;
        }
        return directory;
    }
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

int open_files() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count - 1;  // the iterator's own
}

template <typename T>
T median_of(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One run of `items` small clips through the window, sampled as each item finishes.
int long_run(int items, const fs::path& dir) {
    const std::string clip = (dir / "clip.mp4").string();
    if (items < 40 || !make_bench_clip(clip, "320x240", 1)) {
        return 1;
    }
    QStringList paths;
    for (int i = 0; i < items; ++i) {
        const fs::path path = dir / ("item" + std::to_string(i) + ".mp4");
        fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
        paths.append(QString::fromStdString(path.string()));
    }
    fs::create_directories(dir / "out");
    auto answers = std::make_unique<Answers>();
    answers->choices.push_back(paths);
    answers->directory = QString::fromStdString((dir / "out").string());

    QWidget root;
    auto* window = new VideoConverterGUI(&root, std::move(answers));
    root.show();
    const QAbstractItemModel& model =
        *window->findChild<QAbstractItemView*>(QStringLiteral("queue_list"))->model();
    window->select_output_dir();
    window->browse_file();
    wait_until([&] { return all_described(model, items); });

    struct Sample {
        double seconds;
        int files;
        long kb;
    };
    std::vector<Sample> samples;  // one as each item is done
    const auto start = Clock::now();
    const auto done_count = [&] {
        int done = 0;
        for (int row = 0; row < model.rowCount(); ++row) {
            const auto state =
                static_cast<RowState>(model.index(row, 0).data(QueueModel::StateRole).toInt());
            done += state == RowState::done || state == RowState::failed;
        }
        return done;
    };
    window->convert();
    wait_until([&] {
        while (static_cast<int>(samples.size()) < done_count()) {
            samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                               open_files(), resident_kb()});
        }
        return static_cast<int>(samples.size()) == items && !window->job_running();
    });
    // Items 1–20 against the last 20.
    const auto window_of = [&](int from, auto field) {
        std::vector<double> values;
        for (int i = from; i < from + 20; ++i) {
            values.push_back(field(i));
        }
        return median_of(values);
    };
    const auto per_item = [&](int i) {
        return i == 0 ? samples[0].seconds : samples[i].seconds - samples[i - 1].seconds;
    };
    const auto files = [&](int i) { return static_cast<double>(samples[i].files); };
    const auto kb = [&](int i) { return static_cast<double>(samples[i].kb); };
    const int last = items - 20;
    const auto growth = [](double first, double end) { return (end - first) / first * 100; };
    const auto verdict = [](double percent) { return percent <= 5 ? "met" : "**missed**"; };
    const double f0 = window_of(0, files), f1 = window_of(last, files);
    const double m0 = window_of(0, kb) / 1024, m1 = window_of(last, kb) / 1024;
    const double t0 = window_of(0, per_item), t1 = window_of(last, per_item);
    std::printf(
        "| Window, %d one-second 320×240 clips in one run (%.0f s, offscreen): open file "
        "descriptors, median at items %d–%d against items 1–20 | %.0f vs %.0f | growth ≤ 5 %% | "
        "%s |\n",
        items, samples.back().seconds, last + 1, items, f1, f0, verdict(growth(f0, f1)));
    std::printf("| … resident memory | %.1f MB vs %.1f MB (%+.1f %%) | growth ≤ 5 %% | %s |\n", m1,
                m0, growth(m0, m1), verdict(growth(m0, m1)));
    std::printf("| … wall time per item | %.2f s vs %.2f s (%+.1f %%) | growth ≤ 5 %% | %s |\n", t1,
                t0, growth(t0, t1), verdict(growth(t0, t1)));
    return 0;
}

// Sixty earlier outputs take sixty ffprobe runs to tell from new files; the event thread should
// keep answering while they run.
int drop_pause(const fs::path& dir) {
    const std::string first_output = (dir / "clip00_DR_compatible.mov").string();
    run_or_throw({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                  "testsrc2=size=320x240:duration=0.1", "-c:v", "dnxhd", "-profile:v", "dnxhr_sq",
                  "-pix_fmt", "yuv422p", first_output});
    for (int i = 1; i < 60; ++i) {
        fs::copy_file(first_output,
                      dir / ("clip" + std::to_string(100 + i) + "_DR_compatible.mov"));
    }
    std::ofstream(dir / "new_a.mp4") << "a";
    std::ofstream(dir / "new_b.mp4") << "b";

    QWidget root;
    auto* window = new VideoConverterGUI(&root, std::make_unique<Answers>());
    root.show();
    const QAbstractItemModel& model =
        *window->findChild<QAbstractItemView*>(QStringLiteral("queue_list"))->model();

    QElapsedTimer since_tick;
    qint64 longest_pause = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longest_pause = std::max(longest_pause, since_tick.restart()); });
    ticker.start();
    since_tick.start();

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir.string()))});
    const QPoint middle = window->rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDropEvent drop(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    wait_until([&] { return model.rowCount() == 2; });
    ticker.stop();

    std::printf(
        "| Window: longest wait of a 10 ms timer on the event thread while a dropped folder of 60 "
        "earlier outputs and 2 new files is read | %lld ms | ≤ 100 ms | %s |\n",
        static_cast<long long>(longest_pause), longest_pause <= 100 ? "met" : "**missed**");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const fs::path dir =
        fs::temp_directory_path() / ("vc-list-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (argc == 3 && std::string(argv[1]) == "--long-run") {
        const int result = long_run(std::stoi(argv[2]), dir);
        fs::remove_all(dir);
        return result;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--drop") {
        const int result = drop_pause(dir);
        fs::remove_all(dir);
        return result;
    }
    const std::string clip = (dir / "clip.mp4").string();
    if (!make_bench_clip(clip, "1920x1080", 10)) {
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
