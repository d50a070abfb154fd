/*
 * Puts the window's questions and messages to the user through Qt's file dialogs and message
 * boxes. In QtDialogs the plain file questions are forwarded to the ask_ versions, while the
 * Dialogs defaults forward the other way, so an implementation needs only the simple ones. Boxes
 * get their parent's colours before they are shown. Errors, information and success block in
 * exec(), whereas a notice is merely shown and remembered in notice_ until close_notice or the
 * user ends it.
 */
#include "gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <utility>

namespace {

// Qt reports a cancelled folder dialog as an empty path; callers get nullopt instead.
std::optional<QString> chosen(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

// A box is a window of its own, which does not take its parent's palette by itself; without this
// it stays light over a dark window.
// Every colour is set role by role: the parent's palette handed over whole left the box in the
// light application colours.
void follow_theme(QMessageBox& box, QWidget* parent) {
    if (parent == nullptr) {
        return;
    }
    // Setting a colour marks its role as explicitly chosen, so the application's palette does not
    // override it. The loops cover the active, disabled and inactive groups, so greyed text
    // follows the theme too.
    const QPalette& source = parent->palette();
    QPalette colours;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = static_cast<QPalette::ColorGroup>(group);
            const auto r = static_cast<QPalette::ColorRole>(role);
            colours.setColor(g, r, source.color(g, r));
        }
    }
    box.setPalette(colours);
}

void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    follow_theme(box, parent);
    box.exec();
}

}  // namespace

std::optional<QStringList> QtDialogs::open_files(QWidget* parent, const QString& start_dir) {
    return ask_files(parent, {QString(), start_dir, {}});
}

std::optional<QString> QtDialogs::choose_directory(QWidget* parent) {
    return ask_directory(parent, {});
}

std::optional<QStringList> QtDialogs::ask_files(QWidget* parent, const DialogQuestion& question) {
    // Qt separates filters with two semicolons: "Videos (*.mp4)" and "All files (*)" become
    // "Videos (*.mp4);;All files (*)". An empty list gives an empty string, which filters nothing.
    const QStringList paths = QFileDialog::getOpenFileNames(
        parent, question.title, question.start_dir, question.filters.join(QStringLiteral(";;")));
    if (paths.isEmpty()) {
        return std::nullopt;
    }
    return paths;
}

std::optional<QString> QtDialogs::ask_directory(QWidget* parent, const DialogQuestion& question) {
    return chosen(QFileDialog::getExistingDirectory(parent, question.title, question.start_dir));
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Critical, title, text);
}

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Information, title, text);
}

void QtDialogs::show_success(QWidget* parent, const QString& title, const QString& text,
                             const QString& folder) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    QPushButton* open = box.addButton(OPEN_FOLDER_BUTTON, QMessageBox::ActionRole);
    // Enter must only dismiss the box, so OK stays the default beside the added button.
    box.setDefaultButton(QMessageBox::Ok);
    follow_theme(box, parent);
    box.exec();
    // The box owns the button, so this comparison has to happen while the box still exists.
    if (box.clickedButton() == open) {
        open_folder(folder);
    }
}

void QtDialogs::show_notice(QWidget* parent, const QString& title, const QString& text) {
    // At most one notice is kept: an earlier one is closed before notice_ is pointed at the new
    // box.
    close_notice();
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    // The box is on the heap because it outlives this call, and it deletes itself once closed.
    // notice_ is a QPointer, so it turns null then and close_notice cannot reach a deleted box.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    follow_theme(*box, parent);
    box->show();
    notice_ = box;
}

void QtDialogs::close_notice() {
    if (notice_) {
        notice_->close();
    }
}

// The fallback goes through show_info and keeps no box, which is why the default close_notice has
// nothing to do.
void Dialogs::show_notice(QWidget* parent, const QString& title, const QString& text) {
    show_info(parent, title, text);
}

// Title and filters are dropped here; an implementation that wants them overrides this method.
std::optional<QStringList> Dialogs::ask_files(QWidget* parent, const DialogQuestion& question) {
    return open_files(parent, question.start_dir);
}

std::optional<QString> Dialogs::ask_directory(QWidget* parent, const DialogQuestion&) {
    return choose_directory(parent);
}

void Dialogs::open_folder(const QString& folder) {
    // False when the desktop has no file manager, or the platform no way to reach one.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        folder_not_opened(folder);
    }
}

void Dialogs::on_folder_not_opened(std::function<void(const QString&)> said) {
    folder_not_opened_ = std::move(said);
}

// Without a registered function the failure passes silently, since calling an empty std::function
// would throw.
void Dialogs::folder_not_opened(const QString& folder) const {
    if (folder_not_opened_) {
        folder_not_opened_(folder);
    }
}

void Dialogs::open_file(const QString& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}
