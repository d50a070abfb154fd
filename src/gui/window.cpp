#include "gui/window.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QUrl>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "gui/conversion_queue.h"
#include "gui/widgets.h"
#include "pipeline/config.h"
#include "pipeline/jobs.h"
#include "pipeline/partial_file.h"
#include "pipeline/text.h"

namespace {

const QStringList browser_names = {"none",    "brave", "chrome", "chromium", "edge",
                                   "firefox", "opera", "safari", "vivaldi",  "whale"};

enum class Fill { centre, left, full };

// Where one control goes: its margins above and below, left and right, and how it uses the width.
struct Placement {
    int above;
    int below;
    int left_right = 0;
    Fill fill = Fill::centre;
};

// Adds `control` to the column with its margins. Margins of neighbouring controls add up, as
// they would between boxes packed one after the other.
void place(QVBoxLayout* column, QWidget* control, const Placement& placement) {
    column->addSpacing(placement.above);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(placement.left_right, 0, placement.left_right, 0);
    row->setSpacing(0);
    if (placement.fill == Fill::centre) {
        row->addStretch();
    }
    row->addWidget(control);
    if (placement.fill != Fill::full) {
        row->addStretch();
    }
    column->addLayout(row);
    column->addSpacing(placement.below);
}

template <typename Control>
Control* make(QWidget* parent, const char* name) {
    auto* control = new Control(parent);
    control->setObjectName(QLatin1StringView(name));
    return control;
}

template <typename Control>
Control* make(QWidget* parent, const char* name, const QString& text) {
    auto* control = new Control(text, parent);
    control->setObjectName(QLatin1StringView(name));
    return control;
}

const QString NO_FILE = QStringLiteral("No file selected");
const QString USING_URL = QStringLiteral("Using URL");
const QString NO_DIRECTORY = QStringLiteral("No directory selected");

// Where the user's choices are kept between runs.
namespace key {
const QString OUTPUT_DIR = QStringLiteral("output_dir");
const QString QUALITY = QStringLiteral("quality");
const QString COOKIES = QStringLiteral("cookies_from_browser");
const QString DARK_MODE = QStringLiteral("dark_mode");
const QString BROWSE_DIR = QStringLiteral("browse_dir");
}  // namespace key

QString files_selected(qsizetype count) {
    return QStringLiteral("%1 files selected").arg(count);
}

std::string to_std(const QString& text) {
    return text.toStdString();
}
QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

// What a drag carries: local files (a folder stands for its video files), or one web address.
struct DraggedItems {
    QStringList files;
    QString web_address;
    std::size_t already_converted = 0;  // earlier outputs left out of dropped folders
};

// `on_drop` leaves earlier outputs out of folders, which takes a probe of each: not while hovering.
std::optional<DraggedItems> dragged_items(const QMimeData* data, bool on_drop) {
    if (data == nullptr || !data->hasUrls() || data->urls().isEmpty()) {
        return std::nullopt;
    }
    const QList<QUrl> urls = data->urls();
    if (urls.size() == 1 && (urls.front().scheme() == "http" || urls.front().scheme() == "https")) {
        return DraggedItems{{}, urls.front().toString()};
    }
    DraggedItems items;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            return std::nullopt;
        }
        const QFileInfo entry(url.toLocalFile());
        if (entry.isDir()) {
            const std::string folder = to_std(entry.absoluteFilePath());
            vc::FolderVideos found;
            if (on_drop) {
                found = vc::videos_to_convert_in(folder);
            } else {
                found.files = vc::video_files_in(folder);
            }
            items.already_converted += found.already_converted;
            for (const std::string& file : found.files) {
                items.files.append(to_q(file));
            }
        } else if (entry.isFile()) {
            items.files.append(QDir::toNativeSeparators(entry.absoluteFilePath()));
        }
    }
    if (items.files.isEmpty() && items.already_converted == 0) {
        return std::nullopt;
    }
    return items;
}

// The tail of ffmpeg's log as the error box shows it: the last 10 lines, each ending in one line
// feed but for a last line that has none in the file; or why there is none.
std::string log_tail_for_box() {
    std::string log;
    try {
        log = vc::read_text_file(vc::config::FFMPEG_LOG_FILE_PATH);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            return "Could not find log file.";
        }
        return std::string("Could not read log file: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("Could not read log file: ") + e.what();
    }
    const auto lines = vc::last_lines(log, 10);
    const bool ends_with_line_end = !log.empty() && (log.back() == '\n' || log.back() == '\r');
    std::string tail = "Last 10 lines of log:\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        tail += lines[i];
        if (i + 1 < lines.size() || ends_with_line_end) {
            tail += '\n';
        }
    }
    return tail;
}

// The error box of a run of one item: what failed, why, and the log's tail.
QString single_failure_text(const vc::ItemOutcome& outcome) {
    std::string text = "An error occurred: " + outcome.failure_text + "\n\n";
    const std::string& reason = outcome.result.reason();
    if (!reason.empty() && reason != outcome.failure_text) {
        text += reason + "\n\n";
    }
    return to_q(text + log_tail_for_box());
}

// Why an item failed: its reason, or the short text of its stage when there is none.
QString why_failed(const vc::ItemOutcome& outcome) {
    const std::string& reason = outcome.result.reason();
    return to_q(reason.empty() ? outcome.failure_text : reason);
}

}  // namespace

VideoConverterGUI::VideoConverterGUI(QWidget* parent)
    : VideoConverterGUI(parent, std::make_unique<QtDialogs>()) {}

VideoConverterGUI::VideoConverterGUI(QWidget* parent, std::unique_ptr<Dialogs> dialogs,
                                     QString theme_dir)
    : QWidget(parent),
      dialogs_(std::move(dialogs)),
      theme_dir_(std::move(theme_dir)),
      settings_(new QSettings(this)),
      queue_(new ConversionQueue(this)) {
    setObjectName(QStringLiteral("VideoConverterGUI"));
    parent->setWindowTitle(QStringLiteral("Video Converter"));
    parent->setWindowIcon(app_icon());
    parent->resize(600, 750);
    if (parent->layout() == nullptr) {
        auto* parent_layout = new QVBoxLayout(parent);
        parent_layout->setContentsMargins(0, 0, 0, 0);
    }
    parent->layout()->addWidget(this);

    // The window paints its own themed background so that the plain top-level window underneath
    // keeps the platform's colours.
    setAutoFillBackground(true);
    setAcceptDrops(true);
    build_controls();
    restore_choices();
    remember_choices();
    make_keyboard_friendly();
    connect_queue();

    auto* open_shortcut = new QShortcut(QKeySequence::Open, this);
    open_shortcut->setContext(Qt::WindowShortcut);
    connect(open_shortcut, &QShortcut::activated, this, &VideoConverterGUI::browse_file);
}

VideoConverterGUI::~VideoConverterGUI() {
    // Stops a running job (its tools end, its partial file goes) while the controls its signals
    // reach still exist.
    delete queue_;
}

bool VideoConverterGUI::job_running() const {
    return queue_->isRunning();
}

void VideoConverterGUI::build_controls() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    status_label_ = make<QLabel>(this, "status_label", QStringLiteral("Ready"));
    status_label_->setAlignment(Qt::AlignCenter);
    // Against the bottom edge the text needs room of its own to not look cut off.
    status_label_->setMinimumHeight(24);

    progress_ = make<ProgressBar>(this, "progress");
    // Tall enough for the percentage and time left written on it during a conversion.
    progress_->setFixedHeight(18);

    mode_switch_ = make<ToggleSwitch>(this, "mode_switch", QStringLiteral("Dark Mode"));
    label_ = make<QLabel>(this, "label", QStringLiteral("Select video file or enter URL:"));
    filepath_label_ = make<PathLabel>(this, "filepath_label", NO_FILE);
    browse_button_ = make<QPushButton>(this, "browse_button", QStringLiteral("Browse"));
    url_label_ = make<QLabel>(this, "url_label", QStringLiteral("URL:"));
    url_entry_ = make<QLineEdit>(this, "url_entry");
    url_entry_->setPlaceholderText(QStringLiteral("https://..."));
    url_entry_->setClearButtonEnabled(true);
    // A file dropped on the entry is meant for the window, not typed in as text.
    url_entry_->setAcceptDrops(false);

    quality_label_ = make<QLabel>(this, "quality_label", QStringLiteral("Quality:"));
    quality_menu_ = make<QComboBox>(this, "quality_menu");
    for (const std::string& level : vc::config::QUALITY_LEVELS) {
        quality_menu_->addItem(to_q(level));
    }
    quality_menu_->setCurrentText(QString::fromStdString(vc::config::DEFAULT_QUALITY_LEVEL));

    cookies_label_ = make<QLabel>(this, "cookies_label", QStringLiteral("Cookies from Browser:"));
    cookies_menu_ = make<QComboBox>(this, "cookies_menu");
    cookies_menu_->addItems(browser_names);

    output_dir_label_ = make<QLabel>(this, "output_dir_label", QStringLiteral("Output Directory:"));
    output_dir_button_ =
        make<QPushButton>(this, "output_dir_button", QStringLiteral("Select Directory"));
    output_dir_path_label_ = make<PathLabel>(this, "output_dir_path_label", NO_DIRECTORY);
    convert_button_ = make<QPushButton>(this, "convert_button", QStringLiteral("Convert"));
    cancel_button_ = make<QPushButton>(this, "cancel_button", QStringLiteral("Cancel"));
    cancel_button_->setEnabled(false);

    using Controls = std::initializer_list<QWidget*>;
    for (QWidget* control : Controls{browse_button_, output_dir_button_, convert_button_,
                                     cancel_button_, quality_menu_, cookies_menu_}) {
        control->setMinimumSize(140, 28);
    }
    for (QWidget* control : Controls{filepath_label_, output_dir_path_label_, url_entry_}) {
        control->setMinimumHeight(28);
    }

    place(column, mode_switch_, {10, 10, 20, Fill::left});
    place(column, label_, {10, 5});
    place(column, filepath_label_, {5, 5, 20, Fill::full});
    place(column, browse_button_, {5, 5});
    place(column, url_label_, {15, 5});
    place(column, url_entry_, {5, 5, 20, Fill::full});
    place(column, quality_label_, {15, 5});
    place(column, quality_menu_, {5, 5});
    place(column, cookies_label_, {15, 5});
    place(column, cookies_menu_, {5, 5});
    place(column, output_dir_label_, {15, 5});
    place(column, output_dir_button_, {5, 5});
    place(column, output_dir_path_label_, {5, 5, 20, Fill::full});
    place(column, convert_button_, {20, 5});
    place(column, cancel_button_, {5, 5});
    column->addStretch(1);
    // Docked at the bottom: the status line against the edge, the bar just above it.
    place(column, progress_, {0, 10, 10, Fill::full});
    place(column, status_label_, {5, 0, 10, Fill::full});

    mode_switch_->setChecked(true);
    toggle_mode();
    connect(mode_switch_, &QAbstractButton::toggled, this, &VideoConverterGUI::toggle_mode);
    connect(browse_button_, &QPushButton::clicked, this, &VideoConverterGUI::browse_file);
    connect(output_dir_button_, &QPushButton::clicked, this, &VideoConverterGUI::select_output_dir);
    connect(convert_button_, &QPushButton::clicked, this, &VideoConverterGUI::convert);
    connect(cancel_button_, &QPushButton::clicked, this, &VideoConverterGUI::cancel_conversion);
}

void VideoConverterGUI::restore_choices() {
    const QString output_dir = settings_->value(key::OUTPUT_DIR).toString();
    if (!output_dir.isEmpty() && QFileInfo(output_dir).isDir()) {
        output_dir_path_label_->setText(output_dir);
        // What a killed run left there goes now, not only once the next job writes there.
        vc::remove_stale_partial_files(to_std(output_dir));
    }
    for (const auto& [name, menu] :
         {std::pair{key::QUALITY, quality_menu_}, std::pair{key::COOKIES, cookies_menu_}}) {
        const QString value = settings_->value(name).toString();
        if (menu->findText(value) >= 0) {
            menu->setCurrentText(value);
        }
    }
    mode_switch_->setChecked(settings_->value(key::DARK_MODE, true).toBool());
}

void VideoConverterGUI::remember_choices() {
    connect(quality_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& value) { settings_->setValue(key::QUALITY, value); });
    connect(cookies_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& value) { settings_->setValue(key::COOKIES, value); });
    connect(mode_switch_, &QAbstractButton::toggled, this,
            [this](bool dark) { settings_->setValue(key::DARK_MODE, dark); });
}

void VideoConverterGUI::make_keyboard_friendly() {
    // Tab goes through the controls in the order they are seen, top to bottom.
    const QList<QWidget*> order = {mode_switch_,    browse_button_, url_entry_,
                                   quality_menu_,   cookies_menu_,  output_dir_button_,
                                   convert_button_, cancel_button_};
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
    connect(url_entry_, &QLineEdit::returnPressed, this, &VideoConverterGUI::convert);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (queue_->isRunning() && cancel_button_->isEnabled()) {
            cancel_conversion();
        }
    });

    // What a screen reader says for each control.
    const std::pair<QWidget*, const char*> names[] = {
        {status_label_, "Status"},
        {progress_, "Conversion progress"},
        {mode_switch_, "Dark mode"},
        {label_, "Select video file or enter URL"},
        {filepath_label_, "Chosen video file"},
        {browse_button_, "Browse for video files"},
        {url_label_, "URL"},
        {url_entry_, "Web address of a video"},
        {quality_label_, "Quality"},
        {quality_menu_, "Quality"},
        {cookies_label_, "Cookies from browser"},
        {cookies_menu_, "Browser whose cookies the download may use"},
        {output_dir_label_, "Output directory"},
        {output_dir_button_, "Select output directory"},
        {output_dir_path_label_, "Chosen output directory"},
        {convert_button_, "Convert"},
        {cancel_button_, "Cancel conversion"},
    };
    for (const auto& [control, name] : names) {
        control->setAccessibleName(QString::fromUtf8(name));
    }
}

void VideoConverterGUI::connect_queue() {
    connect(queue_, &ConversionQueue::statusChanged, status_label_, &QLabel::setText);
    connect(queue_, &ConversionQueue::progressChanged, this, &VideoConverterGUI::show_progress);
    connect(queue_, &ConversionQueue::allFinished, this, &VideoConverterGUI::report);
}

void VideoConverterGUI::toggle_mode() {
    const Appearance appearance = mode_switch_->isChecked() ? Appearance::dark : Appearance::light;
    const QString path = QDir(theme_dir_).filePath(theme_file_name(appearance));
    QString problem;
    std::optional<Theme> theme = read_theme_file(path, appearance, problem);
    if (!theme) {
        std::cerr << "Warning: cannot load the colour theme " << path.toStdString() << " ("
                  << problem.toStdString() << "); using the built-in one.\n";
        theme = builtin_theme(appearance);
    }
    apply_theme(*theme);
}

void VideoConverterGUI::apply_theme(const Theme& theme) {
    setPalette(theme.palette);
    const QString path_style =
        QStringLiteral("background-color: %1; border-radius: 6px; padding: 4px 10px;")
            .arg(theme.path_label_background.name());
    filepath_label_->setStyleSheet(path_style);
    output_dir_path_label_->setStyleSheet(path_style);
}

void VideoConverterGUI::choose_files(const QStringList& paths) {
    if (paths.isEmpty()) {
        return;
    }
    chosen_files_ = paths;
    if (paths.size() == 1) {
        filepath_label_->setText(paths.front());
        filepath_label_->setToolTip(QString());
    } else {
        filepath_label_->setText(files_selected(paths.size()));
        filepath_label_->setToolTip(paths.join(QLatin1Char('\n')));
    }
}

void VideoConverterGUI::browse_file() {
    const QString start_dir = settings_->value(key::BROWSE_DIR).toString();
    if (const std::optional<QStringList> paths = dialogs_->open_files(this, start_dir)) {
        settings_->setValue(key::BROWSE_DIR, QFileInfo(paths->front()).absolutePath());
        choose_files(*paths);
    }
}

void VideoConverterGUI::select_output_dir() {
    if (const std::optional<QString> directory = dialogs_->choose_directory(this)) {
        output_dir_path_label_->setText(*directory);
        settings_->setValue(key::OUTPUT_DIR, *directory);
    }
}

void VideoConverterGUI::dragEnterEvent(QDragEnterEvent* event) {
    if (dragged_items(event->mimeData(), false)) {
        event->acceptProposedAction();
    }
}

void VideoConverterGUI::dropEvent(QDropEvent* event) {
    const std::optional<DraggedItems> items = dragged_items(event->mimeData(), true);
    if (!items) {
        return;
    }
    if (!items->files.isEmpty()) {
        choose_files(items->files);
    } else if (items->already_converted == 0) {
        url_entry_->setText(items->web_address);
    }
    if (items->already_converted > 0) {
        status_label_->setText(to_q(vc::skipped_text(items->already_converted)));
    }
    event->acceptProposedAction();
}

void VideoConverterGUI::convert() {
    if (queue_->isRunning()) {
        return;
    }
    const QString url = url_entry_->text();
    const QString output_dir = output_dir_path_label_->text();

    std::vector<vc::JobItem> items;
    if (!url.isEmpty()) {
        filepath_label_->setText(USING_URL);
        filepath_label_->setToolTip(QString());
        chosen_files_.clear();
        items.push_back({to_std(url), true});
    } else if (chosen_files_.size() > 1 &&
               filepath_label_->text() == files_selected(chosen_files_.size())) {
        for (const QString& file : chosen_files_) {
            items.push_back({to_std(file), false});
        }
    } else if (const QString path = filepath_label_->text(); path != NO_FILE && path != USING_URL) {
        items.push_back({to_std(path), false});
    }
    if (items.empty()) {
        dialogs_->show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select a file or enter a URL."));
        return;
    }
    if (output_dir == NO_DIRECTORY) {
        dialogs_->show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select an output directory."));
        return;
    }

    vc::JobSettings settings;
    settings.output_dir = to_std(output_dir);
    settings.quality = to_std(quality_menu_->currentText());
    settings.cookies = to_std(cookies_menu_->currentText());
    convert_button_->setEnabled(false);
    cancel_button_->setEnabled(true);
    status_label_->setText(QStringLiteral("Starting..."));
    queue_->start(std::move(items), std::move(settings));
}

void VideoConverterGUI::cancel_conversion() {
    status_label_->setText(QStringLiteral("Cancellation requested..."));
    queue_->cancel();
    dialogs_->show_info(
        this, QStringLiteral("Cancel"),
        QStringLiteral("Cancellation requested. The current operation will try to stop."));
    cancel_button_->setEnabled(false);
    // Two jobs would share the log and progress files, so Convert waits for this one to end.
    convert_button_->setEnabled(!queue_->isRunning());
}

void VideoConverterGUI::show_progress(double fraction, const QString& caption) {
    if (fraction < 0) {
        progress_->set_mode(ProgressBar::Mode::indeterminate);
        progress_->start();
    } else {
        progress_->stop();
        progress_->set_mode(ProgressBar::Mode::determinate);
        progress_->set(fraction);
    }
    progress_->set_caption(caption);
}

void VideoConverterGUI::notify_if_inactive(const QueueSummary& summary) {
    if (summary.cancelled || isActiveWindow()) {
        return;
    }
    const std::size_t count = summary.item_count;
    QString body;
    if (summary.failed() == 0) {
        body = count == 1 ? QStringLiteral("Converted %1.").arg(item_name(summary.outcomes[0].item))
                          : QStringLiteral("Converted %1 files.").arg(count);
    } else if (count == 1) {
        const vc::ItemOutcome& outcome = summary.outcomes[0];
        body = QStringLiteral("Could not convert %1: %2")
                   .arg(item_name(outcome.item), why_failed(outcome));
    } else {
        body = QStringLiteral("%1 of %2 files could not be converted.")
                   .arg(summary.failed())
                   .arg(count);
    }
    notifier_.notify(QStringLiteral("Video Converter"), body);
}

void VideoConverterGUI::report(const QueueSummary& summary) {
    // Before any box: a box makes the window look active again.
    notify_if_inactive(summary);
    convert_button_->setEnabled(true);
    cancel_button_->setEnabled(false);
    progress_->stop();
    progress_->set_caption(QString());

    if (summary.cancelled) {
        status_label_->setText(QStringLiteral("Conversion cancelled."));
        progress_->set(0);
        return;
    }
    const std::size_t count = summary.item_count;
    if (summary.failed() == 0) {
        const vc::ItemOutcome& last = summary.outcomes.back();
        QString status = QStringLiteral("Conversion successful!");
        QString text = QStringLiteral("Conversion completed successfully!");
        if (count == 1 && !last.result->summary.empty()) {
            status += QLatin1Char(' ') + to_q(last.result->summary);
            text += QStringLiteral("\n\n") + to_q(last.result->summary);
        } else if (count > 1) {
            text += QStringLiteral("\n\nAll %1 files were converted.").arg(count);
        }
        status_label_->setText(status);
        progress_->set(1);
        dialogs_->show_success(this, QStringLiteral("Success"), text,
                               QFileInfo(to_q(last.result->path)).absolutePath());
        return;
    }

    progress_->set(0);
    if (count == 1) {
        const vc::ItemOutcome& outcome = summary.outcomes.front();
        status_label_->setText(QStringLiteral("Error: ") + why_failed(outcome));
        dialogs_->show_error(this, QStringLiteral("Error"), single_failure_text(outcome));
        return;
    }
    const QString failed =
        QStringLiteral("%1 of %2 files could not be converted.").arg(summary.failed()).arg(count);
    status_label_->setText(QStringLiteral("Error: ") + failed);
    QString text = QStringLiteral("An error occurred: ") + failed + QStringLiteral("\n");
    for (const vc::ItemOutcome& outcome : summary.outcomes) {
        if (!outcome.result) {
            text += QStringLiteral("\n") + item_name(outcome.item) + QStringLiteral(": ") +
                    why_failed(outcome);
        }
    }
    text +=
        QStringLiteral("\n\n%1 of %2 files were converted.").arg(summary.converted()).arg(count);
    dialogs_->show_error(this, QStringLiteral("Error"), text);
}
