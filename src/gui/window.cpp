#include "gui/window.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QShortcut>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <utility>

#include "gui/card_offer.h"
#include "gui/item_list.h"
#include "gui/mount_watcher.h"
#include "gui/queue_model.h"
#include "gui/queue_view.h"
#include "gui/row_menu.h"
#include "gui/run_controller.h"
#include "gui/widgets.h"
#include "pipeline/base/config.h"
#include "pipeline/base/partial_file.h"
#include "pipeline/base/text.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/engine/conversion_recipe.h"
#include "pipeline/engine/recording_items.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/preview.h"
#include "pipeline/sources/probe.h"

namespace {

const QStringList browser_names = {"none",    "brave", "chrome", "chromium", "edge",
                                   "firefox", "opera", "safari", "vivaldi",  "whale"};

// The size of the first start: it fits a 1366×768 laptop screen with a desktop panel and shows
// a day's clips in the list.
constexpr QSize FIRST_SIZE(960, 680);
constexpr int EDGE = 12;  // between the window's edge and its controls
constexpr int GAP = 8;    // between rows and between neighbours in a row

// A row of controls left to right; `stretch` is the one that takes the width left over.
QHBoxLayout* row_of(std::initializer_list<QWidget*> controls, QWidget* stretch = nullptr) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(GAP);
    for (QWidget* control : controls) {
        row->addWidget(control, control == stretch ? 1 : 0);
    }
    if (stretch == nullptr) {
        row->addStretch(1);
    }
    return row;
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
const QString PURPOSE = QStringLiteral("purpose");
const QString COOKIES = QStringLiteral("cookies_from_browser");
const QString DARK_MODE = QStringLiteral("dark_mode");
const QString BROWSE_DIR = QStringLiteral("browse_dir");
const QString GEOMETRY = QStringLiteral("window_geometry");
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

// What a drag carries: local files and folders, or one web address. Folders are read later, off
// the event thread.
struct DraggedItems {
    QStringList entries;
    QString web_address;
};

std::optional<DraggedItems> dragged_items(const QMimeData* data) {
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
        if (entry.isDir() || entry.isFile()) {
            items.entries.append(QDir::toNativeSeparators(entry.absoluteFilePath()));
        }
    }
    if (items.entries.isEmpty()) {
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

// One failed item in the list of the end box, naming it once: "broken.mp4: Invalid data found when
// processing input", or the reason alone when it quotes the item itself.
QString failure_line(const vc::ItemOutcome& outcome) {
    const QString reason = reason_without_source(outcome.item, why_failed(outcome));
    if (reason.contains(to_q(outcome.item.source))) {
        return reason;
    }
    return item_name(outcome.item) + QStringLiteral(": ") + reason;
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
      model_(new QueueModel(this)),
      run_(new RunController(model_, vc::saved_run_path(), this)),
      list_(new ItemList(model_, run_, this)) {
    setObjectName(QStringLiteral("VideoConverterGUI"));
    parent->setWindowTitle(QStringLiteral("Video Converter"));
    parent->setWindowIcon(app_icon());
    parent->resize(FIRST_SIZE);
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
    connect_run();
    connect_list();

    auto* open_shortcut = new QShortcut(QKeySequence::Open, this);
    open_shortcut->setContext(Qt::WindowShortcut);
    connect(open_shortcut, &QShortcut::activated, this, &VideoConverterGUI::browse_file);
    restore_interrupted_run();
    watch_for_cards();
}

void VideoConverterGUI::watch_for_cards() {
    auto* watcher = new MountWatcher(this);
    connect(watcher, &MountWatcher::mounted, this, [this](const QString& mount_point) {
        list_->run_on_pool([this, mount_point](std::stop_token stop) -> std::function<void()> {
            std::optional<CardContents> card = read_card(to_std(mount_point), stop);
            if (!card || card->clips.isEmpty()) {
                return {};
            }
            return [this, mount_point, card = std::move(*card)] { offer_card(mount_point, card); };
        });
    });
    connect(watcher, &MountWatcher::unmounted, this, [this](const QString& mount_point) {
        if (mount_point == card_mount_) {
            card_mount_.clear();
            card_clips_.clear();
            card_recordings_.clear();
            card_offer_->hide();
            card_add_button_->hide();
        }
    });
}

void VideoConverterGUI::offer_card(const QString& mount_point, const CardContents& card) {
    card_mount_ = mount_point;
    card_clips_ = card.clips;
    card_recordings_ = card.recordings;
    card_offer_->setText(card_offer_text(mount_point, card));
    card_offer_->setToolTip(mount_point);
    card_offer_->show();
    card_add_button_->show();
}

VideoConverterGUI::~VideoConverterGUI() {
    remember_geometry();
    // Stops a running job (its tools end, its partial file goes) while the controls its signals
    // reach still exist; then the probes.
    delete run_;
    delete list_;
}

bool VideoConverterGUI::job_running() const {
    return run_->isRunning();
}

void VideoConverterGUI::build_controls() {
    status_label_ = make<QLabel>(this, "status_label", QStringLiteral("Ready"));
    status_label_->setAlignment(Qt::AlignCenter);
    // Against the bottom edge the text needs room of its own to not look cut off.
    status_label_->setMinimumHeight(22);

    progress_ = make<ProgressBar>(this, "progress");
    // Tall enough for the percentage and time left written on it during a conversion.
    progress_->setFixedHeight(18);

    mode_switch_ = make<ToggleSwitch>(this, "mode_switch", QStringLiteral("Dark Mode"));
    label_ = make<QLabel>(this, "label", QStringLiteral("Select video file or enter URL:"));
    filepath_label_ = make<PathLabel>(this, "filepath_label", NO_FILE);
    browse_button_ = make<QPushButton>(this, "browse_button", QStringLiteral("Browse"));
    add_folder_button_ =
        make<QPushButton>(this, "add_folder_button", QStringLiteral("Add Folder…"));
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

    purpose_label_ = make<QLabel>(this, "purpose_label", QStringLiteral("Purpose:"));
    purpose_menu_ = make<QComboBox>(this, "purpose_menu");
    for (const vc::KindEntry& kind : vc::output_kinds()) {
        purpose_menu_->addItem(to_q(kind.menu_text), to_q(kind.word));
    }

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

    // Offered while a camera card is mounted.
    card_offer_ = make<QLabel>(this, "card_offer");
    card_add_button_ = make<QPushButton>(this, "card_add_button", QStringLiteral("Add Clips"));
    card_offer_->hide();
    card_add_button_->hide();
    queue_list_ = make<QueueView>(this, "queue_list");
    queue_list_->setModel(model_);
    queue_list_->setMinimumHeight(100);
    queue_summary_ = make<QLabel>(this, "queue_summary");
    queue_summary_->setWordWrap(true);
    retry_button_ = make<QPushButton>(this, "retry_button", QStringLiteral("Retry Failed"));
    retry_button_->setEnabled(false);

    using Controls = std::initializer_list<QWidget*>;
    for (QWidget* control :
         Controls{browse_button_, add_folder_button_, output_dir_button_, convert_button_,
                  cancel_button_, retry_button_, quality_menu_, purpose_menu_, cookies_menu_}) {
        control->setMinimumSize(120, 28);
    }
    for (QWidget* control : Controls{filepath_label_, output_dir_path_label_, url_entry_}) {
        control->setMinimumHeight(28);
    }

    // The choices in a few compact rows at the top, the list taking all the height left, and the
    // run's controls at the bottom.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(EDGE, EDGE, EDGE, 6);
    column->setSpacing(GAP);
    auto* chosen_row = row_of({label_, filepath_label_, mode_switch_}, filepath_label_);
    chosen_row->setSpacing(GAP * 2);
    column->addLayout(chosen_row);
    column->addLayout(
        row_of({browse_button_, add_folder_button_, url_label_, url_entry_}, url_entry_));
    column->addLayout(row_of({quality_label_, quality_menu_, purpose_label_, purpose_menu_,
                              cookies_label_, cookies_menu_}));
    column->addLayout(row_of({output_dir_label_, output_dir_button_, output_dir_path_label_},
                             output_dir_path_label_));
    column->addLayout(row_of({card_offer_, card_add_button_}, card_offer_));
    column->addWidget(queue_list_, 1);
    column->addLayout(
        row_of({queue_summary_, retry_button_, convert_button_, cancel_button_}, queue_summary_));
    column->addWidget(progress_);
    column->addWidget(status_label_);

    mode_switch_->setChecked(true);
    toggle_mode();
    connect(mode_switch_, &QAbstractButton::toggled, this, &VideoConverterGUI::toggle_mode);
    connect(browse_button_, &QPushButton::clicked, this, &VideoConverterGUI::browse_file);
    connect(add_folder_button_, &QPushButton::clicked, this, &VideoConverterGUI::add_folder);
    connect(output_dir_button_, &QPushButton::clicked, this, &VideoConverterGUI::select_output_dir);
    connect(convert_button_, &QPushButton::clicked, this, &VideoConverterGUI::convert);
    connect(cancel_button_, &QPushButton::clicked, this, &VideoConverterGUI::cancel_conversion);
    connect(retry_button_, &QPushButton::clicked, this, &VideoConverterGUI::retry_failed);
    connect(card_add_button_, &QPushButton::clicked, this, [this] {
        // The card was read through all its folders when it came; its clips keep their place in
        // the card's tree.
        std::vector<vc::JobItem> items;
        for (const auto& parts : card_recordings_) {
            items.push_back({parts.front(), false,
                             vc::subfolder_of(parts.front(), to_std(card_mount_)),
                             parts.size() > 1 ? parts : std::vector<std::string>{}});
        }
        choose_items(items);
        status_label_->setText(QStringLiteral("Added the clips of %1.").arg(card_mount_));
    });
}

const vc::OutputKind& VideoConverterGUI::chosen_kind() const {
    const vc::OutputKind* kind = vc::kind_named(to_std(purpose_menu_->currentData().toString()));
    return kind ? *kind : vc::default_kind();
}

void VideoConverterGUI::restore_choices() {
    const QString output_dir = settings_->value(key::OUTPUT_DIR).toString();
    if (!output_dir.isEmpty() && QFileInfo(output_dir).isDir()) {
        output_dir_path_label_->setText(output_dir);
        // What a killed run left there goes as the window opens, not only once a job writes there.
        vc::remove_stale_partial_files(to_std(output_dir));
    }
    for (const auto& [name, menu] :
         {std::pair{key::QUALITY, quality_menu_}, std::pair{key::COOKIES, cookies_menu_}}) {
        const QString value = settings_->value(name).toString();
        if (menu->findText(value) >= 0) {
            menu->setCurrentText(value);
        }
    }
    if (const int purpose = purpose_menu_->findData(settings_->value(key::PURPOSE)); purpose >= 0) {
        purpose_menu_->setCurrentIndex(purpose);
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
    connect(cookies_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& value) { settings_->setValue(key::COOKIES, value); });
    connect(mode_switch_, &QAbstractButton::toggled, this,
            [this](bool dark) { settings_->setValue(key::DARK_MODE, dark); });
}

void VideoConverterGUI::make_keyboard_friendly() {
    // Tab goes through the controls in the order they are seen, top to bottom.
    const QList<QWidget*> order = {
        mode_switch_,  browse_button_,  add_folder_button_, url_entry_,       quality_menu_,
        purpose_menu_, cookies_menu_,   output_dir_button_, card_add_button_, queue_list_,
        retry_button_, convert_button_, cancel_button_};
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
    connect(url_entry_, &QLineEdit::returnPressed, this, &VideoConverterGUI::convert);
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
        {label_, "Select video file or enter URL"},
        {filepath_label_, "Chosen video file"},
        {browse_button_, "Browse for video files"},
        {add_folder_button_, "Add the videos of a folder"},
        {url_label_, "URL"},
        {url_entry_, "Web address of a video"},
        {quality_label_, "Quality"},
        {quality_menu_, "Quality"},
        {purpose_label_, "Purpose"},
        {purpose_menu_, "What the converted files are for"},
        {cookies_label_, "Cookies from browser"},
        {cookies_menu_, "Browser whose cookies the download may use"},
        {output_dir_label_, "Output directory"},
        {output_dir_button_, "Select output directory"},
        {output_dir_path_label_, "Chosen output directory"},
        {convert_button_, "Convert"},
        {cancel_button_, "Cancel conversion"},
        {queue_list_, "Videos to convert"},
        {queue_summary_, "Total size and free space"},
        {retry_button_, "Retry failed videos"},
        {card_offer_, "Camera card found"},
        {card_add_button_, "Add the clips of the camera card"},
    };
    for (const auto& [control, name] : names) {
        control->setAccessibleName(QString::fromUtf8(name));
    }
}

void VideoConverterGUI::connect_run() {
    connect(run_, &RunController::statusChanged, status_label_, &QLabel::setText);
    connect(run_, &RunController::progressChanged, this, &VideoConverterGUI::show_progress);
    connect(run_, &RunController::allFinished, this, &VideoConverterGUI::report);
}

void VideoConverterGUI::connect_list() {
    connect(queue_list_, &QueueView::removeRequested, this, &VideoConverterGUI::remove_rows);
    connect(queue_list_, &QAbstractItemView::doubleClicked, this,
            &VideoConverterGUI::open_row_folder);
    connect(queue_list_, &QueueView::menuRequested, this, &VideoConverterGUI::show_row_menu);
    connect(quality_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& quality) { model_->set_quality(to_std(quality)); });
    model_->set_quality(to_std(quality_menu_->currentText()));
    connect(purpose_menu_, &QComboBox::currentIndexChanged, this,
            [this] { model_->set_kind(chosen_kind()); });
    model_->set_kind(chosen_kind());
    const auto rows_changed = [this] {
        update_summary();
        update_retry();
    };
    for (const auto signal :
         {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(model_, signal, this, rows_changed);
    }
    connect(model_, &QAbstractItemModel::modelReset, this, rows_changed);
    connect(model_, &QAbstractItemModel::dataChanged, this, rows_changed);
}

void VideoConverterGUI::restore_interrupted_run() {
    const std::optional<vc::SavedRun> run = run_->interrupted_run();
    if (!run) {
        return;
    }
    if (QFileInfo(to_q(run->output_dir)).isDir()) {
        output_dir_path_label_->setText(to_q(run->output_dir));
        vc::remove_stale_partial_files(run->output_dir);
    }
    for (const auto& [menu, value] :
         {std::pair{quality_menu_, run->quality}, std::pair{cookies_menu_, run->cookies}}) {
        if (menu->findText(to_q(value)) >= 0) {
            menu->setCurrentText(to_q(value));
        }
    }
    purpose_menu_->setCurrentIndex(
        std::max(0, purpose_menu_->findData(to_q(vc::kind_word(*run->kind)))));
    const std::size_t waiting = list_->restore(run->items);
    run_->keep_interrupted(*run);
    update_file_label();
    update_summary();
    if (waiting > 0) {
        status_label_->setText(
            waiting == 1
                ? QStringLiteral(
                      "1 file from an interrupted run is waiting. Press Convert to go on.")
                : QStringLiteral("%1 files from an interrupted run are waiting. Press Convert to "
                                 "go on.")
                      .arg(waiting));
    }
}

bool VideoConverterGUI::run_rows(const std::vector<std::size_t>& ids) {
    const QString output_dir = output_dir_path_label_->text();
    if (output_dir == NO_DIRECTORY) {
        dialogs_->show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select an output directory."));
        return false;
    }
    vc::JobSettings settings;
    settings.output_dir = to_std(output_dir);
    vc::RunChoices choices;
    choices.kind = &chosen_kind();
    choices.quality = to_std(quality_menu_->currentText());
    choices.cookies = to_std(cookies_menu_->currentText());
    if (!run_->begin(std::move(settings), std::move(choices))) {
        return false;
    }
    convert_button_->setEnabled(false);
    cancel_button_->setEnabled(true);
    update_retry();
    status_label_->setText(QStringLiteral("Starting..."));
    run_->take(ids);
    return true;
}

void VideoConverterGUI::retry_failed() {
    if (run_->isRunning()) {
        return;
    }
    retry_rows(model_->ids_in({RowState::failed, RowState::unreadable}));
}

void VideoConverterGUI::retry_rows(const std::vector<std::size_t>& ids) {
    if (ids.empty() || run_->isRunning()) {
        return;
    }
    list_->read_again(run_->ready_again(ids, true));
    run_rows(ids);
}

void VideoConverterGUI::show_row_menu(const QModelIndex& index, const QPoint& global) {
    const QueueRow* row = model_->row(index.data(QueueModel::IdRole).toULongLong());
    if (row == nullptr) {
        return;
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("row_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const vc::ItemId id = row->id;
    for (const RowMenuEntry& entry : row_menu_entries()) {
        QAction* action = menu->addAction(entry.text);
        action->setObjectName(QLatin1StringView(entry.object_name));
        action->setEnabled(row_action_applies(entry.action, *row, run_->isRunning()));
        if (entry.action == RowAction::remove) {
            action->setShortcut(QKeySequence::Delete);
        }
        connect(action, &QAction::triggered, this,
                [this, id, what = entry.action] { act_on_row(id, what); });
    }
    menu->popup(global);
}

void VideoConverterGUI::act_on_row(vc::ItemId id, RowAction action) {
    const QueueRow* row = model_->row(id);
    if (row == nullptr || !row_action_applies(action, *row, run_->isRunning())) {
        return;
    }
    switch (action) {
        case RowAction::open_output_folder:
            dialogs_->open_folder(QFileInfo(row->output_path).absolutePath());
            break;
        case RowAction::open_with:
            dialogs_->open_file(row->output_path);
            break;
        case RowAction::remove: {
            // With the row among several selected, all of them, as Delete does.
            std::vector<vc::ItemId> ids;
            for (const QModelIndex& index : queue_list_->selectionModel()->selectedIndexes()) {
                ids.push_back(index.data(QueueModel::IdRole).toULongLong());
            }
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids = {id};
            }
            remove_rows(ids);
            break;
        }
        case RowAction::retry:
            retry_rows({id});
            break;
        case RowAction::copy_reason:
            QGuiApplication::clipboard()->setText(row->reason);
            break;
        case RowAction::show_source:
            dialogs_->open_folder(QFileInfo(to_q(row->item.source)).absolutePath());
            break;
    }
}

void VideoConverterGUI::remove_rows(const std::vector<std::size_t>& ids) {
    if (run_->remove(ids)) {
        update_file_label();
    }
}

void VideoConverterGUI::open_row_folder(const QModelIndex& index) {
    const QueueRow* row = model_->row(index.data(QueueModel::IdRole).toULongLong());
    if (row != nullptr && row->state == RowState::done) {
        dialogs_->open_folder(QFileInfo(row->output_path).absolutePath());
    }
}

void VideoConverterGUI::update_file_label() {
    QStringList files;
    bool address = false;
    for (const QueueRow& row : model_->rows()) {
        if (row.item.is_address) {
            address = true;
        } else {
            files.append(to_q(row.item.source));
        }
    }
    if (files.size() > 1) {
        filepath_label_->setText(files_selected(files.size()));
        filepath_label_->setToolTip(files.join(QLatin1Char('\n')));
        return;
    }
    filepath_label_->setToolTip(QString());
    if (files.size() == 1) {
        filepath_label_->setText(files.front());
    } else {
        filepath_label_->setText(address ? USING_URL : NO_FILE);
    }
}

std::optional<QString> VideoConverterGUI::file_named_by_label() const {
    const QString text = filepath_label_->text();
    static const QRegularExpression several(QStringLiteral("^\\d+ files selected$"));
    if (text.isEmpty() || text == NO_FILE || text == USING_URL || several.match(text).hasMatch()) {
        return std::nullopt;
    }
    const std::vector<QueueRow>& rows = model_->rows();
    if (rows.size() == 1 && !rows.front().item.is_address &&
        to_q(rows.front().item.source) == text) {
        return std::nullopt;
    }
    return text;
}

void VideoConverterGUI::update_summary() {
    const std::size_t count = model_->rows().size();
    if (count == 0) {
        queue_summary_->clear();
        return;
    }
    std::uintmax_t needed = 0;
    for (const QueueRow& row : model_->rows()) {
        if (!is_finished(row.state) || row.state == RowState::cancelled) {
            needed += row.estimated_bytes.value_or(0);
        }
    }
    QString text = count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
    if (needed > 0) {
        text += QStringLiteral(" · about ") + to_q(vc::human_size(needed));
    }
    bool fits = true;
    if (const QString dir = output_dir_path_label_->text(); dir != NO_DIRECTORY) {
        if (const auto free = vc::free_bytes(to_std(dir))) {
            text += QStringLiteral(" · %1 free in %2").arg(to_q(vc::human_size(*free)), dir);
            fits = needed <= *free;
        }
    }
    queue_summary_->setText(text);
    queue_summary_->setProperty("warning", !fits);
    queue_summary_->setStyleSheet(fits ? QString() : QStringLiteral("color: #e0663c;"));
}

void VideoConverterGUI::update_retry() {
    retry_button_->setEnabled(!run_->isRunning() &&
                              !model_->ids_in({RowState::failed, RowState::unreadable}).empty());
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
    std::vector<vc::JobItem> items;
    for (const QString& path : paths) {
        items.push_back({to_std(path), false});
    }
    // GoPro chapters are told by their names alone; spanned AVCHD files take ffprobe, which the
    // event thread does not wait for: they are joined when their folder or card is added.
    vc::RecordingItems joined =
        vc::join_recordings(items, [](const std::string&, const std::string&) { return false; });
    for (const std::string& warning : joined.warnings) {
        std::cerr << "Warning: " << warning << std::endl;
    }
    choose_items(joined.items);
}

void VideoConverterGUI::choose_items(const std::vector<vc::JobItem>& items) {
    if (items.empty()) {
        return;
    }
    list_->add_files(items);
    update_file_label();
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
        update_summary();
    }
}

void VideoConverterGUI::dragEnterEvent(QDragEnterEvent* event) {
    if (dragged_items(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void VideoConverterGUI::dropEvent(QDropEvent* event) {
    const std::optional<DraggedItems> items = dragged_items(event->mimeData());
    if (!items) {
        return;
    }
    if (items->entries.isEmpty()) {
        url_entry_->setText(items->web_address);
    } else {
        choose_entries(items->entries);
    }
    event->acceptProposedAction();
}

void VideoConverterGUI::add_folder() {
    if (const std::optional<QString> folder = dialogs_->choose_directory(this)) {
        choose_entries({*folder});
    }
}

void VideoConverterGUI::choose_entries(const QStringList& entries) {
    const bool any_folder = std::any_of(entries.begin(), entries.end(), [](const QString& entry) {
        return QFileInfo(entry).isDir();
    });
    if (!any_folder) {
        choose_files(entries);
        return;
    }
    // Telling an earlier output from a new file takes a probe each, and a card's tree is deep:
    // the list's pool reads folders.
    list_->read_entries(entries, [this](const ItemList::EntriesRead& read) {
        choose_items(read.items);
        QStringList said;
        for (const std::string& problem : read.problems) {
            std::cerr << problem << std::endl;
            said.append(to_q(problem));
        }
        if (read.already_converted > 0) {
            const std::string skipped = vc::skipped_text(read.already_converted);
            std::cerr << skipped << std::endl;
            said.append(to_q(skipped));
        }
        if (said.isEmpty() && read.items.empty()) {
            said.append(QStringLiteral("No video files found there."));
        }
        if (!said.isEmpty()) {
            status_label_->setText(said.join(QLatin1Char(' ')));
        }
    });
}

void VideoConverterGUI::convert() {
    if (run_->isRunning()) {
        return;
    }
    const QStringList addresses =
        url_entry_->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (!addresses.isEmpty()) {
        // An address wins over chosen files.
        list_->set_addresses(addresses);
        filepath_label_->setText(USING_URL);
        filepath_label_->setToolTip(QString());
    } else if (const std::optional<QString> path = file_named_by_label()) {
        choose_files({*path});
    }
    if (model_->rows().empty()) {
        dialogs_->show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select a file or enter a URL."));
        return;
    }
    // The items not reached (or stopped) last time, and those known to fail (skipped, reported);
    // with none, all of them again.
    std::vector<std::size_t> ids =
        model_->ids_in({RowState::waiting, RowState::cancelled, RowState::unreadable});
    const bool again = ids.empty();
    if (again) {
        for (const QueueRow& row : model_->rows()) {
            ids.push_back(row.id);
        }
    }
    if (output_dir_path_label_->text() == NO_DIRECTORY) {
        run_rows(ids);  // says what is missing
        return;
    }
    list_->read_again(run_->ready_again(ids, again));
    run_rows(ids);
}

void VideoConverterGUI::cancel_conversion() {
    status_label_->setText(QStringLiteral("Cancellation requested..."));
    run_->cancel();
    dialogs_->show_info(
        this, QStringLiteral("Cancel"),
        QStringLiteral("Cancellation requested. The current operation will try to stop."));
    cancel_button_->setEnabled(false);
    // Two jobs would share the log and progress files, so Convert waits for this one to end.
    convert_button_->setEnabled(!run_->isRunning());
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
    update_retry();
    progress_->stop();
    progress_->set_caption(QString());

    if (summary.cancelled) {
        status_label_->setText(QStringLiteral("Conversion cancelled."));
        progress_->set(0);
        return;
    }
    const std::size_t count = summary.item_count;
    if (summary.outcomes.empty()) {
        // Every item was taken out before its turn.
        status_label_->setText(QStringLiteral("Ready"));
        progress_->set(0);
        return;
    }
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
        if (!outcome.result && !outcome.cancelled) {
            text += QStringLiteral("\n") + failure_line(outcome);
        }
    }
    text +=
        QStringLiteral("\n\n%1 of %2 files were converted.").arg(summary.converted()).arg(count);
    dialogs_->show_error(this, QStringLiteral("Error"), text);
}
