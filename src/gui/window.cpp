#include "gui/window.h"

#include <QBoxLayout>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QMimeData>
#include <QShortcut>
#include <QUrl>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <utility>

#include "pipeline/config.h"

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

void bind(QComboBox* menu, TextVariable& variable) {
    menu->setCurrentText(variable.get());
    QObject::connect(menu, &QComboBox::currentTextChanged, &variable, &TextVariable::set);
    QObject::connect(&variable, &TextVariable::changed, menu,
                     [menu](const QString& value) { menu->setCurrentText(value); });
}

// The path of the one local file, or the one web address, that a drag carries.
struct DraggedItem {
    QString local_file;
    QString web_address;
};

std::optional<DraggedItem> dragged_item(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) {
        return std::nullopt;
    }
    const QUrl url = data->urls().front();
    if (url.isLocalFile()) {
        const QFileInfo file(url.toLocalFile());
        if (!file.isFile()) {
            return std::nullopt;
        }
        return DraggedItem{QDir::toNativeSeparators(file.absoluteFilePath()), {}};
    }
    if (url.scheme() == "http" || url.scheme() == "https") {
        return DraggedItem{{}, url.toString()};
    }
    return std::nullopt;
}

}  // namespace

VideoConverterGUI::VideoConverterGUI(QWidget* master_window)
    : VideoConverterGUI(master_window, std::make_unique<QtDialogs>()) {}

VideoConverterGUI::VideoConverterGUI(QWidget* master_window, std::unique_ptr<Dialogs> dialogs,
                                     QString theme_dir)
    : QWidget(master_window),
      master(master_window),
      dialogs_(std::move(dialogs)),
      theme_dir_(std::move(theme_dir)),
      calls_(new EventThreadCalls(this)) {
    setObjectName(QStringLiteral("VideoConverterGUI"));
    master->setWindowTitle(QStringLiteral("Video Converter"));
    master->setWindowIcon(app_icon());
    master->resize(600, 750);
    if (master->layout() == nullptr) {
        auto* master_layout = new QVBoxLayout(master);
        master_layout->setContentsMargins(0, 0, 0, 0);
    }
    master->layout()->addWidget(this);

    // The window paints its own themed background so that the plain top-level window underneath
    // keeps the platform's colours.
    setAutoFillBackground(true);
    setAcceptDrops(true);
    build_controls();

    auto* open_shortcut = new QShortcut(QKeySequence::Open, this);
    open_shortcut->setContext(Qt::WindowShortcut);
    connect(open_shortcut, &QShortcut::activated, this, &VideoConverterGUI::browse_file);
}

VideoConverterGUI::~VideoConverterGUI() = default;

void VideoConverterGUI::build_controls() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    status_label = make<QLabel>(this, "status_label", status_var.get());
    status_label->setAlignment(Qt::AlignCenter);
    // Against the bottom edge the text needs room of its own to not look cut off.
    status_label->setMinimumHeight(24);
    connect(&status_var, &TextVariable::changed, status_label, &QLabel::setText);

    progress = make<ProgressBar>(this, "progress");
    // Tall enough for the percentage and time left written on it during a conversion.
    progress->setFixedHeight(18);

    mode_switch = make<ToggleSwitch>(this, "mode_switch", QStringLiteral("Dark Mode"));
    label = make<QLabel>(this, "label", QStringLiteral("Select video file or enter URL:"));
    filepath_label = make<PathLabel>(this, "filepath_label", NO_FILE);
    browse_button = make<QPushButton>(this, "browse_button", QStringLiteral("Browse"));
    url_label = make<QLabel>(this, "url_label", QStringLiteral("URL:"));
    url_entry = make<QLineEdit>(this, "url_entry");
    url_entry->setPlaceholderText(QStringLiteral("https://..."));
    url_entry->setClearButtonEnabled(true);
    // A file dropped on the entry is meant for the window, not typed in as text.
    url_entry->setAcceptDrops(false);

    quality_label = make<QLabel>(this, "quality_label", QStringLiteral("Quality:"));
    quality_menu = make<QComboBox>(this, "quality_menu");
    for (const std::string& level : vc::config::QUALITY_LEVELS) {
        quality_menu->addItem(QString::fromStdString(level));
    }
    bind(quality_menu, quality_var);

    cookies_label = make<QLabel>(this, "cookies_label", QStringLiteral("Cookies from Browser:"));
    cookies_menu = make<QComboBox>(this, "cookies_menu");
    cookies_menu->addItems(browser_names);
    bind(cookies_menu, cookies_var);

    output_dir_label = make<QLabel>(this, "output_dir_label", QStringLiteral("Output Directory:"));
    output_dir_button =
        make<QPushButton>(this, "output_dir_button", QStringLiteral("Select Directory"));
    output_dir_path_label = make<PathLabel>(this, "output_dir_path_label", NO_DIRECTORY);
    convert_button = make<QPushButton>(this, "convert_button", QStringLiteral("Convert"));
    cancel_button = make<QPushButton>(this, "cancel_button", QStringLiteral("Cancel"));
    cancel_button->setEnabled(false);

    using Controls = std::initializer_list<QWidget*>;
    for (QWidget* control : Controls{browse_button, output_dir_button, convert_button,
                                     cancel_button, quality_menu, cookies_menu}) {
        control->setMinimumSize(140, 28);
    }
    for (QWidget* control : Controls{filepath_label, output_dir_path_label, url_entry}) {
        control->setMinimumHeight(28);
    }

    place(column, mode_switch, {10, 10, 20, Fill::left});
    place(column, label, {10, 5});
    place(column, filepath_label, {5, 5, 20, Fill::full});
    place(column, browse_button, {5, 5});
    place(column, url_label, {15, 5});
    place(column, url_entry, {5, 5, 20, Fill::full});
    place(column, quality_label, {15, 5});
    place(column, quality_menu, {5, 5});
    place(column, cookies_label, {15, 5});
    place(column, cookies_menu, {5, 5});
    place(column, output_dir_label, {15, 5});
    place(column, output_dir_button, {5, 5});
    place(column, output_dir_path_label, {5, 5, 20, Fill::full});
    place(column, convert_button, {20, 5});
    place(column, cancel_button, {5, 5});
    column->addStretch(1);
    // Docked at the bottom: the status line against the edge, the bar just above it.
    place(column, progress, {0, 10, 10, Fill::full});
    place(column, status_label, {5, 0, 10, Fill::full});

    mode_switch->setChecked(true);
    toggle_mode();
    connect(mode_switch, &QAbstractButton::toggled, this, &VideoConverterGUI::toggle_mode);
    connect(browse_button, &QPushButton::clicked, this, &VideoConverterGUI::browse_file);
    connect(output_dir_button, &QPushButton::clicked, this, &VideoConverterGUI::select_output_dir);
    connect(convert_button, &QPushButton::clicked, this, &VideoConverterGUI::convert);
    connect(cancel_button, &QPushButton::clicked, this, &VideoConverterGUI::cancel_conversion);
}

void VideoConverterGUI::toggle_mode() {
    const Appearance appearance = mode_switch->isChecked() ? Appearance::dark : Appearance::light;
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
    filepath_label->setStyleSheet(path_style);
    output_dir_path_label->setStyleSheet(path_style);
}

void VideoConverterGUI::browse_file() {
    if (const std::optional<QString> path = dialogs_->open_file(this)) {
        filepath_label->setText(*path);
    }
}

void VideoConverterGUI::select_output_dir() {
    if (const std::optional<QString> directory = dialogs_->choose_directory(this)) {
        output_dir_path_label->setText(*directory);
    }
}

void VideoConverterGUI::dragEnterEvent(QDragEnterEvent* event) {
    if (dragged_item(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void VideoConverterGUI::dropEvent(QDropEvent* event) {
    const std::optional<DraggedItem> item = dragged_item(event->mimeData());
    if (!item) {
        return;
    }
    if (!item->local_file.isEmpty()) {
        filepath_label->setText(item->local_file);
    } else {
        url_entry->setText(item->web_address);
    }
    event->acceptProposedAction();
}
