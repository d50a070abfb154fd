#include "gui/window.h"

#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>
#include <optional>
#include <utility>

#include "gui/item_list.h"
#include "gui/run_controller.h"
#include "gui/widgets.h"
#include "gui/window_parts.h"

// The user's choices: remembered between starts, and those of a run a crash interrupted.

using namespace window_parts;

namespace {

// The desktop's videos folder (~/Videos), or home where there is none.
QString videos_folder() {
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (!videos.isEmpty() && QFileInfo(videos).isDir()) {
        return videos;
    }
    return QDir::homePath();
}

// The file dialog's filters: the videos the program reads, then everything. Some desktops' dialogs
// match patterns by case, and cameras name their files in capitals ("C0001.MP4").
QStringList video_file_filters() {
    const QStringList extensions = {"mp4", "m4v", "mov", "qt",   "mkv",  "webm", "avi",
                                    "wmv", "flv", "mpg", "mpeg", "m2v",  "ts",   "m2ts",
                                    "mts", "mxf", "3gp", "3g2",  "ogv",  "vob",  "dv",
                                    "y4m", "f4v", "asf", "divx", "hevc", "h264", "mjpeg"};
    QStringList patterns;
    for (const QString& extension : extensions) {
        patterns << QStringLiteral("*.") + extension;
    }
    for (const QString& extension : extensions) {
        patterns << QStringLiteral("*.") + extension.toUpper();
    }
    return {QStringLiteral("Videos (%1)").arg(patterns.join(QLatin1Char(' '))),
            QStringLiteral("All files (*)")};
}

}  // namespace

// Looks the kind up by the word kept as the menu entry's data, not by the text shown. A word that
// names no kind, or a menu with nothing chosen, gives the default kind, so callers get a valid
// reference in either case.
const vc::OutputKind& VideoConverterGUI::chosen_kind() const {
    const vc::OutputKind* kind = vc::kind_named(to_std(purpose_menu_->currentData().toString()));
    return kind ? *kind : vc::default_kind();
}

vc::ProxySize VideoConverterGUI::chosen_proxy() const {
    return vc::proxy_size_named(to_std(proxy_menu_->currentData().toString()))
        .value_or(vc::ProxySize::none);
}

void VideoConverterGUI::restore_choices() {
    const QString output_dir = settings_->value(key::OUTPUT_DIR).toString();
    if (!output_dir.isEmpty() && QFileInfo(output_dir).isDir()) {
        show_output_dir(output_dir);
        // What a killed run left there goes as the window opens, not only once a job writes there.
        run_->sweep_partial_files(to_std(output_dir));
    }
    for (const auto& [name, menu] :
         {std::pair{key::QUALITY, quality_menu_}, std::pair{key::COOKIES, cookies_menu_},
          std::pair{key::FILES_AT_ONCE, files_at_once_menu_}}) {
        const QString value = settings_->value(name).toString();
        if (menu->findText(value) >= 0) {
            menu->setCurrentText(value);
        }
    }
    if (const int purpose = purpose_menu_->findData(settings_->value(key::PURPOSE)); purpose >= 0) {
        purpose_menu_->setCurrentIndex(purpose);
    }
    if (const int proxy = proxy_menu_->findData(settings_->value(key::PROXY)); proxy >= 0) {
        proxy_menu_->setCurrentIndex(proxy);
    }
    mode_switch_->setChecked(settings_->value(key::DARK_MODE, true).toBool());
    // Qt moves a window whose place is no longer on any screen back onto one.
    if (const QByteArray geometry = settings_->value(key::GEOMETRY).toByteArray();
        !geometry.isEmpty()) {
        parentWidget()->restoreGeometry(geometry);
    }
}

void VideoConverterGUI::remember_geometry() {
    settings_->setValue(key::GEOMETRY, parentWidget()->saveGeometry());
}

// Catches the parent's Close event, for which remember_choices installs the filter, and passes it
// on so that closing goes ahead as usual.
bool VideoConverterGUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Close) {
        remember_geometry();
    }
    return QWidget::eventFilter(watched, event);
}

void VideoConverterGUI::remember_choices() {
    parentWidget()->installEventFilter(this);
    connect(quality_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& value) { settings_->setValue(key::QUALITY, value); });
    connect(purpose_menu_, &QComboBox::currentIndexChanged, this,
            [this] { settings_->setValue(key::PURPOSE, purpose_menu_->currentData()); });
    connect(proxy_menu_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // A menu put aside for a kind that takes no proxies keeps the choice.
        if (index >= 0) {
            settings_->setValue(key::PROXY, proxy_menu_->currentData());
        }
    });
    connect(cookies_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& value) { settings_->setValue(key::COOKIES, value); });
    connect(files_at_once_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& value) { settings_->setValue(key::FILES_AT_ONCE, value); });
    connect(mode_switch_, &QAbstractButton::toggled, this,
            [this](bool dark) { settings_->setValue(key::DARK_MODE, dark); });
}

void VideoConverterGUI::restore_interrupted_run() {
    const std::optional<vc::SavedRun> run = run_->interrupted_run();
    if (!run) {
        return;
    }
    if (QFileInfo(to_q(run->output_dir)).isDir()) {
        show_output_dir(to_q(run->output_dir));
        run_->sweep_partial_files(run->output_dir);
    }
    for (const auto& [menu, value] :
         {std::pair{quality_menu_, run->quality}, std::pair{cookies_menu_, run->cookies}}) {
        if (menu->findText(to_q(value)) >= 0) {
            menu->setCurrentText(to_q(value));
        }
    }
    purpose_menu_->setCurrentIndex(
        std::max(0, purpose_menu_->findData(to_q(vc::kind_word(*run->kind)))));
    item_list_->restore(run->items, [this, run = *run](std::optional<std::size_t> waiting) {
        if (!waiting) {
            // The user chose something else before the items were back.
            run_->forget_interrupted();
            return;
        }
        run_->keep_interrupted(run);
        update_file_label();
        if (*waiting > 0) {
            status_label_->setText(
                *waiting == 1
                    ? QStringLiteral(
                          "1 file from an interrupted run is waiting. Press Convert to go on.")
                    : QStringLiteral("%1 files from an interrupted run are waiting. Press Convert "
                                     "to go on.")
                          .arg(*waiting));
        }
    });
}

QString VideoConverterGUI::dialog_start_dir() const {
    const QString last = settings_->value(key::BROWSE_DIR).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir()) {
        return last;
    }
    return videos_folder();
}

void VideoConverterGUI::remember_dialog_dir(const QString& folder) {
    settings_->setValue(key::BROWSE_DIR, folder);
}

void VideoConverterGUI::browse_file() {
    const DialogQuestion question{QStringLiteral("Choose videos to convert"), dialog_start_dir(),
                                  video_file_filters()};
    if (const std::optional<QStringList> paths = dialogs_->ask_files(this, question)) {
        remember_dialog_dir(QFileInfo(paths->front()).absolutePath());
        choose_files(*paths);
    }
}

void VideoConverterGUI::add_folder() {
    const DialogQuestion question{
        QStringLiteral("Choose a folder of videos"), dialog_start_dir(), {}};
    if (const std::optional<QString> folder = dialogs_->ask_directory(this, question)) {
        // The next dialog opens beside it, where its neighbours are.
        remember_dialog_dir(QFileInfo(*folder).absolutePath());
        choose_entries({*folder});
    }
}

void VideoConverterGUI::select_output_dir() {
    const DialogQuestion question{QStringLiteral("Choose where the converted files go"),
                                  output_dir().value_or(videos_folder()),
                                  {}};
    if (const std::optional<QString> directory = dialogs_->ask_directory(this, question)) {
        settings_->setValue(key::OUTPUT_DIR, *directory);
        show_output_dir(*directory);
    }
}
