#include <QApplication>
#include <QWidget>

#include <iostream>

#include "gui/open_with.h"
#include "gui/window.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("video-converter"));
    // Choices are kept in ~/.config/video-converter/video-converter.conf.
    QApplication::setOrganizationName(QStringLiteral("video-converter"));
    // The same style everywhere, so that the theme colours look as they were chosen.
    QApplication::setStyle(QStringLiteral("Fusion"));

    QWidget root;
    VideoConverterGUI window(&root);
    // "Open with" from a file manager, or files named on the command line.
    window.choose_files(files_to_open(QApplication::arguments().mid(1), std::cerr));
    root.show();
    return QApplication::exec();
}
