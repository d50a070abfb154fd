#include "gui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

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

std::optional<QStringList> QtDialogs::open_files(QWidget* parent) {
    const QStringList paths = QFileDialog::getOpenFileNames(parent);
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
