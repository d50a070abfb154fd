#include "gui/window.h"

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QToolTip>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <utility>

#include "gui/queue_model.h"
#include "gui/queue_view.h"
#include "gui/run_controller.h"
#include "gui/widgets.h"
#include "gui/window_parts.h"
#include "pipeline/base/config.h"
#include "pipeline/jobs/recording_items.h"
#include "pipeline/kind_choices.h"
#include "pipeline/kinds.h"
#include "pipeline/sources/inputs.h"

// Building the window's controls: their texts, names, order and looks.

using namespace window_parts;

namespace {

// "none" stands first, so a new menu starts on it. The settings store these texts and look them up
// again, so renaming an entry drops a stored choice of it.
const QStringList browser_names = {"none",    "brave", "chrome", "chromium", "edge",
                                   "firefox", "opera", "safari", "vivaldi",  "whale"};

constexpr int EDGE = 12;  // between the window's edge and its controls
constexpr int GAP = 8;    // between rows and between neighbours in a row

// A row of controls left to right; `stretch` is the one that takes the width left over.
QHBoxLayout* row_of(std::initializer_list<QWidget*> controls, QWidget* stretch = nullptr) {
    // Made without a parent: the column takes ownership when the row is added to it.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(GAP);
    for (QWidget* control : controls) {
        // Factor 1 gives the stretch control the spare width, while those with 0 stay near their
        // preferred size.
        row->addWidget(control, control == stretch ? 1 : 0);
    }
    // With no control to take the spare width, an empty stretch at the end takes it and keeps the
    // controls together at the left.
    if (stretch == nullptr) {
        row->addStretch(1);
    }
    return row;
}

// The parent owns the new control and deletes it with itself, so the window's plain pointers need
// no delete.
template <typename Control>
Control* make(QWidget* parent, const char* name) {
    auto* control = new Control(parent);
    control->setObjectName(QLatin1StringView(name));
    return control;
}

// For controls whose constructor takes the text first and the parent second.
template <typename Control>
Control* make(QWidget* parent, const char* name, const QString& text) {
    auto* control = new Control(text, parent);
    control->setObjectName(QLatin1StringView(name));
    return control;
}

}  // namespace

void VideoConverterGUI::build_controls() {
    status_label_ = make<InfoLabel>(this, "status_label", QStringLiteral("Ready"));
    status_label_->setAlignment(Qt::AlignCenter);
    // Against the bottom edge the text needs room of its own to not look cut off.
    status_label_->setMinimumHeight(22);

    progress_ = make<ProgressBar>(this, "progress");
    // Tall enough for the percentage and time left written on it during a conversion.
    progress_->setFixedHeight(18);

    mode_switch_ = make<ToggleSwitch>(this, "mode_switch", QStringLiteral("Dark &Mode"));
    about_button_ = make<QPushButton>(this, "about_button", QStringLiteral("&About"));
    about_button_->setToolTip(QStringLiteral("The version, the licence and the tools found (F1)"));
    label_ = make<QLabel>(this, "label", QStringLiteral("Select video file or enter URL:"));
    filepath_label_ = make<PathLabel>(this, "filepath_label", NO_FILE);
    file_label_written_ = NO_FILE;
    browse_button_ = make<QPushButton>(this, "browse_button", QStringLiteral("&Browse"));
    add_folder_button_ =
        make<QPushButton>(this, "add_folder_button", QStringLiteral("Add &Folder…"));
    watch_button_ = make<QPushButton>(this, "watch_button", WATCH_TEXT);
    watch_button_->setToolTip(
        QStringLiteral("Convert what a folder holds and each video that arrives in it"));
    url_label_ = make<QLabel>(this, "url_label", QStringLiteral("&URL:"));
    url_entry_ = make<QLineEdit>(this, "url_entry");
    url_entry_->setPlaceholderText(QStringLiteral("https://..."));
    url_entry_->setClearButtonEnabled(true);
    // A file dropped on the entry is meant for the window, not typed in as text.
    url_entry_->setAcceptDrops(false);

    build_choice_menus();

    build_output_controls();
    convert_button_ = make<QPushButton>(this, "convert_button", QStringLiteral("&Convert"));
    convert_button_->setToolTip(QStringLiteral("Convert the list (Ctrl+Return)"));
    cancel_button_ = make<QPushButton>(this, "cancel_button", QStringLiteral("Ca&ncel"));
    cancel_button_->setEnabled(false);
    pause_button_ = make<QPushButton>(this, "pause_button", PAUSE_TEXT);
    pause_button_->setToolTip(QStringLiteral("Pause or resume the conversion (Ctrl+P)"));
    pause_button_->setEnabled(false);

    // Offered while a camera card is mounted.
    card_offer_ = make<QLabel>(this, "card_offer");
    card_add_button_ = make<QPushButton>(this, "card_add_button", QStringLiteral("Add C&lips"));
    card_offer_->hide();
    card_add_button_->hide();
    queue_list_ = make<QueueView>(this, "queue_list");
    queue_list_->setModel(model_);
    queue_list_->setMinimumHeight(100);
    queue_summary_ = make<InfoLabel>(this, "queue_summary", QString());
    queue_summary_->setWordWrap(true);
    retry_button_ = make<QPushButton>(this, "retry_button", QStringLiteral("&Retry Failed"));
    clear_button_ = make<QPushButton>(this, "clear_button", QStringLiteral("Cl&ear"));
    clear_button_->setToolTip(QStringLiteral("Take every row out of the list"));
    focus_ring_ = new FocusRing(this);

    for (const auto& [label, buddy] : {std::pair<QLabel*, QWidget*>{url_label_, url_entry_},
                                       {quality_label_, quality_menu_},
                                       {purpose_label_, purpose_menu_},
                                       {proxy_label_, proxy_menu_},
                                       {cookies_label_, cookies_menu_},
                                       {files_at_once_label_, files_at_once_menu_}}) {
        label->setBuddy(buddy);
    }
    retry_button_->setEnabled(false);
    clear_button_->setEnabled(false);

    using Controls = std::initializer_list<QWidget*>;
    for (QWidget* control :
         Controls{browse_button_, add_folder_button_, watch_button_, output_dir_button_,
                  convert_button_, pause_button_, cancel_button_, retry_button_, clear_button_,
                  quality_menu_, purpose_menu_, proxy_menu_, cookies_menu_, files_at_once_menu_}) {
        control->setMinimumSize(120, 28);
    }
    for (QWidget* control : Controls{filepath_label_, output_dir_path_label_, url_entry_}) {
        control->setMinimumHeight(28);
    }

    lay_out_controls();

    mode_switch_->setChecked(true);
    toggle_mode();
    connect_buttons();
}

// Where the run writes, and how many files it converts at once.
void VideoConverterGUI::build_output_controls() {
    output_dir_label_ = make<QLabel>(this, "output_dir_label", QStringLiteral("Output Directory:"));
    output_dir_button_ =
        make<QPushButton>(this, "output_dir_button", QStringLiteral("Select &Directory"));
    output_dir_path_label_ = make<PathLabel>(this, "output_dir_path_label", NO_DIRECTORY);
    output_dir_path_label_->set_hint(NO_DIRECTORY, OUTPUT_DIR_HINT);
    output_dir_written_ = NO_DIRECTORY;
    files_at_once_label_ =
        make<QLabel>(this, "files_at_once_label", QStringLiteral("Files at &once:"));
    files_at_once_menu_ = make<QComboBox>(this, "files_at_once_menu");
    // Each entry's data is JobSettings::files_at_once: 0 lets the run choose by the machine.
    files_at_once_menu_->addItem(QStringLiteral("Automatic"), 0);
    for (int count = 1; count <= 4; ++count) {
        files_at_once_menu_->addItem(QString::number(count), count);
    }
}

// The menus of the choices a run is made with; the kinds declare what they offer.
void VideoConverterGUI::build_choice_menus() {
    quality_label_ = make<QLabel>(this, "quality_label", QStringLiteral("&Quality:"));
    quality_menu_ = make<QComboBox>(this, "quality_menu");
    for (const std::string& level : vc::all_qualities()) {
        quality_menu_->addItem(to_q(level));
    }
    quality_menu_->setCurrentText(to_q(vc::default_kind().choices().default_quality));

    purpose_label_ = make<QLabel>(this, "purpose_label", QStringLiteral("&Purpose:"));
    purpose_menu_ = make<QComboBox>(this, "purpose_menu");
    for (const vc::KindEntry& kind : vc::output_kinds()) {
        purpose_menu_->addItem(to_q(kind.menu_text), to_q(kind.word));
    }
    proxy_label_ = make<QLabel>(this, "proxy_label", QStringLiteral("Pro&xy:"));
    proxy_menu_ = make<QComboBox>(this, "proxy_menu");
    // Shown in place of a proxy while the purpose takes none.
    proxy_menu_->setPlaceholderText(QStringLiteral("No proxy"));
    for (const vc::ProxyChoice& choice : vc::offered_proxies()) {
        proxy_menu_->addItem(to_q(choice.menu_text),
                             QString::fromUtf8(vc::proxy_size_word(choice.size)));
    }

    cookies_label_ = make<QLabel>(this, "cookies_label", QStringLiteral("Coo&kies from Browser:"));
    cookies_menu_ = make<QComboBox>(this, "cookies_menu");
    cookies_menu_->addItems(browser_names);
}

void VideoConverterGUI::lay_out_controls() {
    // The choices in a few compact rows at the top, the list taking all the height left, and the
    // run's controls at the bottom.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(EDGE, EDGE, EDGE, 6);
    column->setSpacing(GAP);
    auto* chosen_row =
        row_of({label_, filepath_label_, mode_switch_, about_button_}, filepath_label_);
    chosen_row->setSpacing(GAP * 2);
    column->addLayout(chosen_row);
    column->addLayout(row_of(
        {browse_button_, add_folder_button_, watch_button_, url_label_, url_entry_}, url_entry_));
    column->addLayout(row_of({quality_label_, quality_menu_, purpose_label_, purpose_menu_,
                              proxy_label_, proxy_menu_, cookies_label_, cookies_menu_}));
    column->addLayout(row_of({output_dir_label_, output_dir_button_, output_dir_path_label_,
                              files_at_once_label_, files_at_once_menu_},
                             output_dir_path_label_));
    column->addLayout(row_of({card_offer_, card_add_button_}, card_offer_));
    column->addWidget(queue_list_, 1);
    column->addLayout(row_of({queue_summary_, clear_button_, retry_button_, convert_button_,
                              pause_button_, cancel_button_},
                             queue_summary_));
    column->addWidget(progress_);
    column->addWidget(status_label_);
}

void VideoConverterGUI::connect_buttons() {
    connect(mode_switch_, &QAbstractButton::toggled, this, &VideoConverterGUI::toggle_mode);
    connect(browse_button_, &QPushButton::clicked, this, &VideoConverterGUI::browse_file);
    connect(add_folder_button_, &QPushButton::clicked, this, &VideoConverterGUI::add_folder);
    connect(watch_button_, &QPushButton::clicked, this, &VideoConverterGUI::toggle_watch);
    connect(output_dir_button_, &QPushButton::clicked, this, &VideoConverterGUI::select_output_dir);
    connect(convert_button_, &QPushButton::clicked, this, &VideoConverterGUI::convert);
    connect(cancel_button_, &QPushButton::clicked, this, &VideoConverterGUI::cancel_conversion);
    connect(pause_button_, &QPushButton::clicked, this, &VideoConverterGUI::toggle_pause);
    connect(retry_button_, &QPushButton::clicked, this, &VideoConverterGUI::retry_failed);
    connect(clear_button_, &QPushButton::clicked, this, &VideoConverterGUI::clear_list);
    connect(about_button_, &QPushButton::clicked, this, &VideoConverterGUI::show_about);
    connect(card_add_button_, &QPushButton::clicked, this, [this] {
        // The card was read through all its folders when it came; its clips keep their place in
        // the card's tree.
        std::vector<vc::JobItem> items;
        for (const auto& parts : card_recordings_) {
            items.push_back(vc::item_of_recording({parts, ""}, to_std(card_mount_)));
        }
        choose_items(items, {QStringLiteral("Added the clips of %1.").arg(card_mount_)});
    });
}

void VideoConverterGUI::make_keyboard_friendly() {
    // Tab goes through the controls in the order they are seen, top to bottom.
    const QList<QWidget*> order = {
        mode_switch_,     about_button_, browse_button_,     add_folder_button_,
        watch_button_,    url_entry_,    quality_menu_,      purpose_menu_,
        proxy_menu_,      cookies_menu_, output_dir_button_, files_at_once_menu_,
        card_add_button_, queue_list_,   clear_button_,      retry_button_,
        convert_button_,  pause_button_, cancel_button_};
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
    connect(url_entry_, &QLineEdit::returnPressed, this, &VideoConverterGUI::convert);
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* convert_keys = new QShortcut(keys, this);
        convert_keys->setContext(Qt::WindowShortcut);
        connect(convert_keys, &QShortcut::activated, this, &VideoConverterGUI::convert);
    }
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    help->setContext(Qt::WindowShortcut);
    connect(help, &QShortcut::activated, this, &VideoConverterGUI::show_about);
    // The ring follows the keyboard focus among the window's own controls.
    connect(qApp, &QApplication::focusChanged, focus_ring_,
            [this, ring = focus_ring_](QWidget*, QWidget* now) {
                ring->setWidget(now != nullptr && now->parentWidget() == this ? now : nullptr);
            });
    auto* pause_keys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
    pause_keys->setContext(Qt::WindowShortcut);
    connect(pause_keys, &QShortcut::activated, this, [this] {
        if (pause_button_->isEnabled()) {
            toggle_pause();
        }
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (run_->isRunning() && cancel_button_->isEnabled()) {
            cancel_conversion();
        }
    });

    // What a screen reader says for each control.
    const std::pair<QWidget*, const char*> names[] = {
        {status_label_, "Status"},
        {progress_, "Conversion progress"},
        {mode_switch_, "Dark mode"},
        {about_button_, "About Video Converter"},
        {label_, "Select video file or enter URL"},
        {filepath_label_, "Chosen video file"},
        {browse_button_, "Browse for video files"},
        {add_folder_button_, "Add the videos of a folder"},
        {watch_button_, "Watch a folder for new videos"},
        {url_label_, "URL"},
        {url_entry_, "Web address of a video"},
        {quality_label_, "Quality"},
        {quality_menu_, "Quality"},
        {purpose_label_, "Purpose"},
        {purpose_menu_, "Purpose"},
        {proxy_label_, "Proxy"},
        {proxy_menu_, "Proxy"},
        {cookies_label_, "Cookies from browser"},
        {cookies_menu_, "Cookies from browser"},
        {output_dir_label_, "Output directory"},
        {output_dir_button_, "Select output directory"},
        {output_dir_path_label_, "Chosen output directory"},
        {files_at_once_label_, "Files at once"},
        {files_at_once_menu_, "Files at once"},
        {convert_button_, "Convert"},
        {cancel_button_, "Cancel conversion"},
        {pause_button_, "Pause or resume the conversion"},
        {queue_list_, "Videos to convert"},
        {queue_summary_, "Total size and free space"},
        {retry_button_, "Retry failed videos"},
        {clear_button_, "Clear the list"},
        {card_offer_, "Camera card found"},
        {card_add_button_, "Add the clips of the camera card"},
    };
    for (const auto& [control, name] : names) {
        control->setAccessibleName(QString::fromUtf8(name));
    }
    // Each menu is named by its label; what it is for comes after its value.
    const std::pair<QWidget*, const char*> descriptions[] = {
        {purpose_menu_, "What the converted files are for"},
        {proxy_menu_, "Proxies made with each editing copy"},
        {cookies_menu_, "Browser whose cookies the download may use"},
        {files_at_once_menu_, "How many files are converted at the same time"},
    };
    for (const auto& [control, description] : descriptions) {
        control->setAccessibleDescription(QString::fromUtf8(description));
    }
}

// Reads the switch instead of flipping a state of its own, so calling it again without a change
// gives the same colours. The theme file is read afresh on every call.
void VideoConverterGUI::toggle_mode() {
    const Appearance appearance = mode_switch_->isChecked() ? Appearance::dark : Appearance::light;
    const QString path = QDir(theme_dir_).filePath(theme_file_name(appearance));
    QString problem;
    std::optional<Theme> theme = read_theme_file(path, appearance, problem);
    // A theme file that cannot be used is no reason to stop: the cause goes to the console and the
    // built-in theme for the same appearance takes its place.
    if (!theme) {
        std::cerr << "Warning: cannot load the colour theme " << path.toStdString() << " ("
                  << problem.toStdString() << "); using the built-in one.\n";
        theme = builtin_theme(appearance);
    }
    apply_theme(*theme);
}

void VideoConverterGUI::apply_theme(const Theme& theme) {
    setPalette(theme.palette);
    // Tool tips are windows of their own, with the application's colours.
    QToolTip::setPalette(theme.palette);
    focus_ring_->set_colour(theme.focus_ring);
    queue_list_->set_focus_colour(theme.focus_ring);
    update_queue_summary();
    const QString path_style =
        QStringLiteral("background-color: %1; border-radius: 6px; padding: 4px 10px;")
            .arg(theme.path_label_background.name());
    filepath_label_->setStyleSheet(path_style);
    output_dir_path_label_->setStyleSheet(path_style);
}
