/*
 * Moves the user's choices between the controls and QSettings in both directions. restore_choices
 * puts the stored values into the menus, the switch and the output directory, while
 * remember_choices ties the menus and the switch to a write, so from then on a value set by code
 * is stored just like one picked by hand. The output and browse directories are written at the
 * moment they are picked in a dialog. restore_interrupted_run lays the settings of an unfinished
 * run over these and refills the list.
 */
#include "gui/window.h"

#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <algorithm>
#include <utility>

#include "gui/item_list.h"
#include "gui/run_controller.h"
#include "gui/widgets.h"
#include "gui/window_parts.h"

// The user's choices: remembered between starts, and those of a run a crash interrupted.

using namespace window_parts;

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
    // A directory that is gone, say on a drive not plugged in, is passed over but stays in the
    // settings, so it can come back at a later start.
    if (!output_dir.isEmpty() && QFileInfo(output_dir).isDir()) {
        show_output_dir(output_dir);
        // What a killed run left there goes as the window opens, not only once a job writes there.
        run_->sweep_partial_files(to_std(output_dir));
    }
    // These two menus are stored by their visible text. A value that is no longer on offer, or
    // none at all on a first start, leaves the menu as build_controls set it.
    for (const auto& [name, menu] :
         {std::pair{key::QUALITY, quality_menu_}, std::pair{key::COOKIES, cookies_menu_}}) {
        const QString value = settings_->value(name).toString();
        if (menu->findText(value) >= 0) {
            menu->setCurrentText(value);
        }
    }
    // Purpose and proxy are stored by their data words. The check for -1 matters: setting that
    // index would leave the menu with nothing chosen.
    if (const int purpose = purpose_menu_->findData(settings_->value(key::PURPOSE)); purpose >= 0) {
        purpose_menu_->setCurrentIndex(purpose);
    }
    if (const int proxy = proxy_menu_->findData(settings_->value(key::PROXY)); proxy >= 0) {
        proxy_menu_->setCurrentIndex(proxy);
    }
    // Dark is the default. build_controls has already switched it on, so only a stored false
    // changes the state and loads the other theme through toggled.
    mode_switch_->setChecked(settings_->value(key::DARK_MODE, true).toBool());
    // Qt moves a window whose place is no longer on any screen back onto one.
    if (const QByteArray geometry = settings_->value(key::GEOMETRY).toByteArray();
        !geometry.isEmpty()) {
        // Size and place belong to the top-level window this widget fills, so a parent must exist
        // here and in remember_geometry.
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
    connect(proxy_menu_, &QComboBox::currentIndexChanged, this,
            [this] { settings_->setValue(key::PROXY, proxy_menu_->currentData()); });
    connect(cookies_menu_, &QComboBox::currentTextChanged, this,
            [this](const QString& value) { settings_->setValue(key::COOKIES, value); });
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
    // A word missing from the menu gives -1, which max turns into 0, the first entry; the menus
    // above keep their value instead.
    purpose_menu_->setCurrentIndex(
        std::max(0, purpose_menu_->findData(to_q(vc::kind_word(*run->kind)))));
    const std::size_t waiting = item_list_->restore(run->items);
    run_->keep_interrupted(*run);
    update_file_label();
    // With 0 items waiting, the status line keeps the text it had.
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

void VideoConverterGUI::browse_file() {
    const QString start_dir = settings_->value(key::BROWSE_DIR).toString();
    if (const std::optional<QStringList> paths = dialogs_->open_files(this, start_dir)) {
        // The folder of the first file becomes the next start directory; a result from the dialog
        // must therefore hold at least one path.
        settings_->setValue(key::BROWSE_DIR, QFileInfo(paths->front()).absolutePath());
        choose_files(*paths);
    }
}

void VideoConverterGUI::select_output_dir() {
    if (const std::optional<QString> directory = dialogs_->choose_directory(this)) {
        settings_->setValue(key::OUTPUT_DIR, *directory);
        show_output_dir(*directory);
    }
}
