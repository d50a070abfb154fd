/*
 * Ties the controls of the main window to the run, the list of rows and the dialogs. Convert and
 * Retry collect row ids, make those rows ready, and pass through run_rows() to start_run(), which
 * begins the run and lines them up. The run answers with signals that update the status, bar,
 * title and buttons, and report() closes it. Rows are referred to by id and looked up again when
 * needed, since the list can change in between. The two path labels can also be written by a
 * caller, so the window remembers what it last wrote there to tell the two apart.
 */
#include "gui/window.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QShortcut>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "gui/about.h"
#include "gui/folder_watch_runner.h"
#include "gui/item_list.h"
#include "gui/queue_model.h"
#include "gui/queue_view.h"
#include "gui/row_menu.h"
#include "gui/run_controller.h"
#include "gui/run_end.h"
#include "gui/widgets.h"
#include "gui/window_parts.h"
#include "pipeline/convert/output_check.h"
#include "pipeline/kind_choices.h"

using namespace window_parts;

namespace {

// The size of the first start: it fits a 1366×768 laptop screen with a desktop panel and shows
// a day's clips in the list.
constexpr QSize FIRST_SIZE(960, 680);

const QString PROGRAM_NAME = QStringLiteral("Video Converter");

QString files_selected(qsizetype count) {
    return QStringLiteral("%1 files selected").arg(count);
}

}  // namespace

// Uses the Qt dialogs; the other constructor takes over any Dialogs it is given.
VideoConverterGUI::VideoConverterGUI(QWidget* parent)
    : VideoConverterGUI(parent, std::make_unique<QtDialogs>()) {}

// The parent is the top-level window and must not be null: title, icon and size are set on it, and
// this widget fills it. model_ and item_list_ are built from run_, so run_ has to be declared
// before them in the class, as members are initialised in that order.
VideoConverterGUI::VideoConverterGUI(QWidget* parent, std::unique_ptr<Dialogs> dialogs,
                                     QString theme_dir)
    : QWidget(parent),
      dialogs_(std::move(dialogs)),
      theme_dir_(std::move(theme_dir)),
      settings_(new QSettings(this)),
      run_(new RunController(vc::saved_run_path(), this)),
      model_(new QueueModel(run_->rows(), this)),
      item_list_(new ItemList(run_, this)),
      watch_(new FolderWatchRunner(this)) {
    setObjectName(QStringLiteral("VideoConverterGUI"));
    parent->setWindowTitle(PROGRAM_NAME);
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
    connect_watch();

    auto* open_shortcut = new QShortcut(QKeySequence::Open, this);
    open_shortcut->setContext(Qt::WindowShortcut);
    connect(open_shortcut, &QShortcut::activated, this, &VideoConverterGUI::browse_file);
    dialogs_->on_folder_not_opened(
        [this](const QString& folder) { say_folder_not_opened(folder); });
    // Comes after the connect calls, so that signals sent while a run is restored find their
    // handlers.
    restore_interrupted_run();
    watch_for_cards();
}

// Left to themselves, the objects parented to this window would go in QWidget's destructor, when
// the members here no longer exist. Deleting them by hand sets the order; each then leaves its
// parent's list, so nothing is deleted twice.
VideoConverterGUI::~VideoConverterGUI() {
    // The controls go one by one, each handing the focus on: the ring no longer follows it.
    delete focus_ring_;
    remember_geometry();
    // The view of the rows goes before the rows do.
    queue_list_->setModel(nullptr);
    delete model_;
    // The watch finds no more; then a running job stops (its tools end, its partial file goes)
    // while the controls its signals reach still exist; then the probes.
    delete watch_;
    delete run_;
    delete item_list_;
}

bool VideoConverterGUI::job_running() const {
    return run_->isRunning();
}

void VideoConverterGUI::connect_run() {
    // Connected to InfoLabel's own setText rather than QLabel's, so that status changes are
    // announced to a screen reader.
    connect(run_, &RunController::statusChanged, status_label_, &InfoLabel::setText);
    connect(run_, &RunController::progressChanged, this, &VideoConverterGUI::show_progress);
    connect(run_, &RunController::allFinished, this, &VideoConverterGUI::report);
    // What a run wrote stands in the way of the next one.
    connect(run_, &RunController::allFinished, this, &VideoConverterGUI::look_for_outputs);
    connect(run_, &RunController::pausedChanged, this,
            [this](bool paused) { pause_button_->setText(paused ? RESUME_TEXT : PAUSE_TEXT); });
    // The answer comes later than the question, so it is kept with its directory.
    // update_queue_summary() can then ignore a figure for a directory that is no longer chosen.
    connect(run_, &RunController::freeSpaceKnown, this, [this](const QString& dir, qint64 bytes) {
        free_space_dir_ = dir;
        free_bytes_ = bytes;
        update_queue_summary();
    });
}

void VideoConverterGUI::connect_list() {
    connect(queue_list_, &QueueView::removeRequested, this, &VideoConverterGUI::remove_rows);
    connect(queue_list_, &QAbstractItemView::doubleClicked, this,
            &VideoConverterGUI::open_row_folder);
    connect(queue_list_, &QueueView::menuRequested, this, &VideoConverterGUI::show_row_menu);
    connect(quality_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& quality) { model_->set_quality(to_std(quality)); });
    // A signal tells of changes alone, so the value already in the menu is handed over once by
    // hand. The kind and the proxy below follow the same pattern.
    model_->set_quality(to_std(quality_menu_->currentText()));
    connect(purpose_menu_, &QComboBox::currentIndexChanged, this, [this] {
        model_->set_kind(chosen_kind());
        update_proxy_menu();
        look_for_outputs();
    });
    model_->set_kind(chosen_kind());
    // Runs before the proxy menu is connected. Whatever index it leaves there reaches the model
    // through the set_proxy call below.
    update_proxy_menu();
    connect(proxy_menu_, &QComboBox::currentIndexChanged, this,
            [this] { model_->set_proxy(chosen_proxy()); });
    model_->set_proxy(chosen_proxy());
    // These two signals share one signature and fit in one list; modelReset takes no arguments and
    // is connected separately.
    for (const auto signal :
         {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(model_, signal, this, &VideoConverterGUI::rows_changed);
    }
    connect(model_, &QAbstractItemModel::modelReset, this, &VideoConverterGUI::rows_changed);
    connect(model_, &QAbstractItemModel::rowsInserted, this, &VideoConverterGUI::look_for_outputs);
    // Changed data refreshes the summary and the buttons without a new search for outputs, as it
    // is new rows, not progress, that call for one.
    connect(model_, &QAbstractItemModel::dataChanged, this, &VideoConverterGUI::rows_changed);
}

// Keeps the chosen proxy while a kind that takes none is selected. With index 2 chosen, such a
// kind stores 2 and shows -1; going back restores 2. The index tests matter when it is called
// twice in a row: without them the second call would store -1 over the 2.
void VideoConverterGUI::update_proxy_menu() {
    const bool takes = chosen_kind().takes_proxies();
    if (!takes && proxy_menu_->currentIndex() >= 0) {
        proxy_held_ = proxy_menu_->currentIndex();
        proxy_menu_->setCurrentIndex(-1);  // shows the placeholder, "No proxy"
    } else if (takes && proxy_menu_->currentIndex() < 0) {
        proxy_menu_->setCurrentIndex(proxy_held_);
    }
    proxy_menu_->setEnabled(takes);
}

// The free space is answered through freeSpaceKnown, which writes the summary again. Until then
// the summary uses the last figure known. Without an output directory nothing is asked, but the
// summary and buttons are still brought up to date.
void VideoConverterGUI::rows_changed() {
    // During an encode the free space shrinks with each report; it is asked at most once a second.
    if (const std::optional<QString> dir = output_dir()) {
        run_->ask_free_space(*dir);
    }
    update_queue_summary();
    update_retry();
}

// Depends on the directory, the kind and the rows, so it is called again when the directory or
// kind is changed, when rows are added and after a run. Rows that are addresses are left out.
void VideoConverterGUI::look_for_outputs() {
    const std::optional<QString> dir = output_dir();
    if (!dir) {
        return;
    }
    std::vector<std::pair<vc::ItemId, vc::JobItem>> rows;
    for (const QueueRow& row : model_->rows()) {
        if (!row.item.is_address) {
            rows.emplace_back(row.id, row.item);
        }
    }
    if (!rows.empty()) {
        item_list_->look_for_outputs(rows, to_std(*dir), chosen_kind());
    }
}

// Returns false, with nothing started, when there is no output directory or the run refuses to
// begin.
bool VideoConverterGUI::run_rows(const std::vector<std::size_t>& ids) {
    const std::optional<QString> dir = output_dir();
    if (!dir) {
        dialogs_->show_error(this, QStringLiteral("Error"),
                             QStringLiteral("Please select an output directory."));
        return false;
    }
    return start_run(ids, *dir, chosen_choices());
}

vc::RunChoices VideoConverterGUI::chosen_choices() const {
    vc::RunChoices choices;
    // Stored as a pointer, so the object chosen_kind() refers to must live as long as the choices
    // are used.
    choices.kind = &chosen_kind();
    choices.quality = to_std(quality_menu_->currentText());
    choices.cookies = to_std(cookies_menu_->currentText());
    // The proxy keeps its default for a kind that takes none, when the menu stands at -1.
    if (chosen_kind().takes_proxies()) {
        choices.proxy = chosen_proxy();
    }
    return choices;
}

bool VideoConverterGUI::start_run(const std::vector<std::size_t>& ids, const QString& output_dir,
                                  vc::RunChoices choices) {
    vc::JobSettings settings;
    settings.output_dir = to_std(output_dir);
    // The number comes from the entry's data, so the wording of the entry can change freely.
    settings.files_at_once = files_at_once_menu_->currentData().toInt();
    // If the run refuses, the buttons and the status stay as they were.
    if (!run_->begin(std::move(settings), std::move(choices))) {
        return false;
    }
    convert_button_->setEnabled(false);
    cancel_button_->setEnabled(true);
    pause_button_->setEnabled(true);
    update_retry();
    // Written before the rows are lined up, so that a status sent by the run from then on is not
    // overwritten by this one.
    status_label_->setText(QStringLiteral("Starting..."));
    run_->line_up(ids);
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
    // The rows are made ready and read again before they are handed to the run.
    item_list_->read_again(run_->ready_again(ids, true));
    run_rows(ids);
}

void VideoConverterGUI::show_row_menu(const QModelIndex& index, const QPoint& global) {
    const QueueRow* row = model_->row(index.data(QueueModel::IdRole).toULongLong());
    if (row == nullptr) {
        return;
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("row_menu"));
    // popup() returns at once and the menu outlives this function, so it deletes itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const vc::ItemId id = row->id;
    for (const RowMenuEntry& entry : row_menu_entries()) {
        QAction* action = menu->addAction(entry.text);
        action->setObjectName(QLatin1StringView(entry.object_name));
        action->setEnabled(row_action_applies(entry.action, *row, run_->isRunning()));
        if (entry.action == RowAction::remove) {
            action->setShortcut(QKeySequence::Delete);
        }
        if (entry.action == RowAction::skip_converted) {
            action->setCheckable(true);
            action->setChecked(row->skipped);
        }
        // The id is captured rather than the row pointer: the list may change while the menu is
        // open, and the pointer could then dangle.
        connect(action, &QAction::triggered, this,
                [this, id, what = entry.action] { act_on_row(id, what); });
    }
    menu->popup(global);
}

// Checks again what the menu checked when it opened, because by the time of the click the row may
// be gone or the run may have started or ended.
void VideoConverterGUI::act_on_row(vc::ItemId id, RowAction action) {
    const QueueRow* row = model_->row(id);
    if (row == nullptr || !row_action_applies(action, *row, run_->isRunning())) {
        return;
    }
    switch (action) {
        case RowAction::open_output_folder:
            // Opens the directory that holds the file: for /out/clip.mov that is /out.
            dialogs_->open_folder(QFileInfo(to_q(row->output_path)).absolutePath());
            break;
        case RowAction::open_with:
            dialogs_->open_file(to_q(row->output_path));
            break;
        case RowAction::skip:
            run_->skip(id);
            break;
        case RowAction::remove: {
            // With the row among several selected, all of them, as Delete does.
            std::vector<vc::ItemId> ids;
            for (const QModelIndex& index : queue_list_->selectionModel()->selectedIndexes()) {
                ids.push_back(index.data(QueueModel::IdRole).toULongLong());
            }
            // With rows 1 and 2 selected, a menu on 2 removes both, while a menu on 5 removes 5
            // alone and leaves the selection's rows in place.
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
            QGuiApplication::clipboard()->setText(failure_details(*row));
            break;
        case RowAction::show_source:
            dialogs_->open_folder(QFileInfo(to_q(row->item.source)).absolutePath());
            break;
        case RowAction::skip_converted:
            // Goes by the row's present value, not by the check mark in the menu.
            run_->set_skipped(id, !row->skipped);
            break;
        case RowAction::clear_list:
            clear_list();
            break;
    }
}

void VideoConverterGUI::remove_rows(const std::vector<std::size_t>& ids) {
    // The label is rewritten only if the removal is confirmed; otherwise a path a caller put there
    // stays.
    if (run_->remove(ids)) {
        update_file_label();
    }
}

void VideoConverterGUI::open_row_folder(const QModelIndex& index) {
    const QueueRow* row = model_->row(index.data(QueueModel::IdRole).toULongLong());
    // Double-clicking opens a folder for finished rows; in any other state it does nothing.
    if (row != nullptr && row->state == RowState::done) {
        dialogs_->open_folder(QFileInfo(to_q(row->output_path)).absolutePath());
    }
}

// Files take precedence over addresses: two files and an address give "2 files selected", one file
// and an address give the file's path. Only a list without files says that an address is used, or
// that nothing is chosen.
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
        // The text gives only the number, so the tool tip lists the paths, one to a line.
        write_file_label(files_selected(files.size()), files.join(QLatin1Char('\n')));
    } else if (files.size() == 1) {
        write_file_label(files.front());
    } else {
        write_file_label(address ? USING_URL : NO_FILE);
    }
}

void VideoConverterGUI::write_file_label(const QString& text, const QString& tool_tip) {
    filepath_label_->setText(text);
    filepath_label_->setToolTip(tool_tip);
    // Remembered for file_named_by_label(), which takes any other text for a caller's path. A
    // write to the label that bypasses this function would therefore be read as a chosen file.
    file_label_written_ = text;
}

// If the window wrote "3 files selected" and the label still says so, there is no result; if it
// now says /clips/a.mov, that path is returned. An empty label names nothing.
std::optional<QString> VideoConverterGUI::file_named_by_label() const {
    const QString text = filepath_label_->text();
    if (text.isEmpty() || text == file_label_written_) {
        return std::nullopt;
    }
    return text;
}

// A text the window did not write comes from a caller and wins over output_dir_; a caller who
// empties the label leaves no directory chosen. Otherwise the label may hold mere words, so the
// stored value is returned instead of the text.
std::optional<QString> VideoConverterGUI::output_dir() const {
    const QString text = output_dir_path_label_->text();
    if (text != output_dir_written_) {
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    return output_dir_;
}

void VideoConverterGUI::show_output_dir(const QString& dir) {
    // Both members are set before the label, so that output_dir() does not take the new text for a
    // caller's while the label is changing.
    output_dir_ = dir;
    output_dir_written_ = dir;
    output_dir_path_label_->setText(dir);
    rows_changed();
    look_for_outputs();
}

void VideoConverterGUI::update_queue_summary() {
    const std::size_t count = model_->rows().size();
    if (count == 0) {
        queue_summary_->clear();
        return;
    }
    const std::uintmax_t needed = model_->bytes_to_write();
    QString text = count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
    if (needed > 0) {
        text += QStringLiteral(" · about ") + to_q(vc::human_size(needed));
    }
    bool fits = true;
    // The free space is shown only for the directory it was measured in, and a negative figure
    // counts as unknown. In both cases `fits` stays true, so there is no warning without a figure.
    if (const std::optional<QString> dir = output_dir();
        dir && *dir == free_space_dir_ && free_bytes_ >= 0) {
        const auto free = static_cast<std::uintmax_t>(free_bytes_);
        text += QStringLiteral(" · %1 free in %2").arg(to_q(vc::human_size(free)), *dir);
        // Needing exactly what is free still fits; 12,000 bytes needed with 8,000 free gives the
        // warning.
        fits = needed <= free;
    }
    queue_summary_->setText(text);
    queue_summary_->setProperty("warning", !fits);
    // Only the text's colour is its own; the rest follows the theme.
    QPalette colours;
    if (!fits) {
        colours.setColor(QPalette::WindowText, warning_colour(palette()));
    }
    // Set in both cases: a palette with no colour of its own takes an earlier warning colour away
    // again.
    queue_summary_->setPalette(colours);
}

// Handles Clear as well as Retry. Both depend on the run being idle, so this has to be called when
// a run starts and ends, not only when rows change.
void VideoConverterGUI::update_retry() {
    retry_button_->setEnabled(!run_->isRunning() &&
                              !model_->ids_in({RowState::failed, RowState::unreadable}).empty());
    clear_button_->setEnabled(!run_->isRunning() && !model_->rows().empty());
}

void VideoConverterGUI::clear_list() {
    if (run_->isRunning()) {
        return;
    }
    item_list_->clear();
    update_file_label();
    show_ready();
}

// Takes its input in order: addresses in the field, then a path a caller wrote in the label, then
// the rows already listed. It then picks the rows to run and hands them to run_rows().
void VideoConverterGUI::convert() {
    if (run_->isRunning()) {
        return;
    }
    // Several addresses can be entered, separated by any white space. Skipping empty parts makes a
    // field of blanks count as empty.
    const QStringList addresses =
        url_entry_->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (!addresses.isEmpty()) {
        // An address wins over chosen files; once it is a row it leaves the field, so that files
        // chosen after it are not replaced by it again.
        item_list_->set_addresses(addresses);
        url_entry_->clear();
        write_file_label(USING_URL);
    } else if (const std::optional<QString> path = file_named_by_label()) {
        // A caller's path in the label is the one file chosen.
        item_list_->clear();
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
    // With one row waiting and one failed, only the waiting one runs and the failed one is left to
    // Retry. When all rows are done or failed, the first choice is empty and the whole list runs
    // again.
    const bool again = ids.empty();
    if (again) {
        for (const QueueRow& row : model_->rows()) {
            ids.push_back(row.id);
        }
    }
    // Checked before ready_again(), so that a missing directory leaves the rows' states and
    // results untouched.
    if (!output_dir()) {
        run_rows(ids);  // says what is missing
        return;
    }
    item_list_->read_again(run_->ready_again(ids, again));
    run_rows(ids);
}

void VideoConverterGUI::cancel_conversion() {
    run_->cancel();
    cancel_button_->setEnabled(false);
    pause_button_->setEnabled(false);
    // The run may be over as soon as cancel() returns; there is then nothing to wait for and no
    // notice to show.
    if (!run_->isRunning()) {
        status_label_->setText(QStringLiteral("Stopped."));
        return;
    }
    // Said only while the stop is pending: the end of the run takes the box away.
    status_label_->setText(QStringLiteral("Cancellation requested..."));
    dialogs_->show_notice(
        this, QStringLiteral("Cancel"),
        QStringLiteral("Cancellation requested. The current operation will try to stop."));
    // Two jobs would share the log and progress files, so Convert waits for this one to end.
    convert_button_->setEnabled(!run_->isRunning());
}

void VideoConverterGUI::toggle_pause() {
    if (run_->paused()) {
        // The old status comes back only if the label still shows the pause text; a message
        // written in the meantime is kept.
        if (run_->resume() && status_label_->text() == PAUSED_STATUS) {
            status_label_->setText(status_before_pause_);
        }
        return;
    }
    // Read before pause(), which may change the status, and stored only if the pause succeeds.
    const QString before = status_label_->text();
    if (run_->pause()) {
        status_before_pause_ = before;
        status_label_->setText(PAUSED_STATUS);
    }
}

void VideoConverterGUI::show_progress(double fraction, const QString& caption) {
    // A negative fraction means that the end is not known: the bar runs without a value and the
    // title shows no percentage.
    if (fraction < 0) {
        progress_->set_mode(ProgressBar::Mode::indeterminate);
        progress_->start();
    } else {
        progress_->stop();
        progress_->set_mode(ProgressBar::Mode::determinate);
        progress_->set(fraction);
    }
    progress_->set_caption(caption);
    show_title(fraction < 0 ? std::nullopt : std::optional<double>(fraction));
}

void VideoConverterGUI::show_title(std::optional<double> fraction) {
    // A fraction of 0.427 gives "43 % — Video Converter"; without one the title is the plain
    // program name.
    parentWidget()->setWindowTitle(
        fraction ? QStringLiteral("%1 % — %2").arg(std::lround(*fraction * 100)).arg(PROGRAM_NAME)
                 : PROGRAM_NAME);
}

void VideoConverterGUI::show_ready() {
    progress_->stop();
    progress_->set_mode(ProgressBar::Mode::determinate);
    progress_->set(0);
    progress_->set_caption(QString());
    show_title(std::nullopt);
    status_label_->setText(QStringLiteral("Ready"));
}

void VideoConverterGUI::notify_if_inactive(const RunOutcome& outcome) {
    if (isActiveWindow()) {
        return;
    }
    // An empty text means the outcome is not worth a notice.
    if (const QString body = notice_text(outcome); !body.isEmpty()) {
        notifier_.notify(QStringLiteral("Video Converter"), body);
    }
}

// The controls and the bar as they stand between runs.
void VideoConverterGUI::show_run_ended() {
    convert_button_->setEnabled(true);
    cancel_button_->setEnabled(false);
    pause_button_->setEnabled(false);
    update_retry();
    progress_->stop();
    progress_->set_caption(QString());
    show_title(std::nullopt);
}

void VideoConverterGUI::report(const RunOutcome& outcome) {
    // A run that report_watched() takes care of ends here, without touching the status, the
    // buttons or any box.
    if (report_watched(outcome)) {
        return;
    }
    // Takes away the notice that cancel_conversion() may have left open.
    dialogs_->close_notice();
    // Before any box: a box makes the window look active again.
    notify_if_inactive(outcome);
    show_run_ended();

    const EndMessages said = end_messages(outcome);
    status_label_->setText(said.status);
    progress_->set(said.bar);
    // The box comes last, so the buttons, status and bar already show the end of the run while it
    // is open.
    switch (said.box) {
        case EndMessages::Box::none:
            break;
        case EndMessages::Box::success:
            dialogs_->show_success(this, said.box_title, said.box_text, said.folder);
            break;
        case EndMessages::Box::error:
            dialogs_->show_error(this, said.box_title, said.box_text);
            break;
    }
}

void VideoConverterGUI::say_folder_not_opened(const QString& folder) {
    const QString said =
        QStringLiteral(
            "Nothing on this desktop can open the folder '%1': no file manager was found.")
            .arg(folder);
    // Also written to the status line, where it can still be read after the box is closed.
    status_label_->setText(said);
    dialogs_->show_error(this, QStringLiteral("Open Folder"), said);
}

// The tools are looked up through about_pool_ and the box follows in the callback. Until then
// about_pending_ makes further requests do nothing, so impatient clicks do not lead to several
// boxes.
void VideoConverterGUI::show_about() {
    if (about_pending_) {
        return;
    }
    about_pending_ = true;
    run_then_callback(about_pool_, this, find_tools, [this](const std::vector<FoundTool>& tools) {
        // Cleared before the box opens, so the flag covers the search alone and not the time the
        // box is shown.
        about_pending_ = false;
        dialogs_->show_info(this, QStringLiteral("About Video Converter"), about_text(tools));
    });
}
