#include "gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace {

std::optional<QString> chosen(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace

std::optional<QStringList> QtDialogs::open_files(QWidget* parent, const QString& start_dir) {
    const QStringList paths = QFileDialog::getOpenFileNames(parent, QString(), start_dir);
    if (paths.isEmpty()) {
        return std::nullopt;
    }
    return paths;
}

std::optional<QString> QtDialogs::choose_directory(QWidget* parent) {
    return chosen(QFileDialog::getExistingDirectory(parent));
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
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    if (box.clickedButton() == open) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
}
