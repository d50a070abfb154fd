#include <QApplication>
#include <QWidget>

#include "gui/window.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("video-converter"));
    // The same style everywhere, so that the theme colours look as they were chosen.
    QApplication::setStyle(QStringLiteral("Fusion"));

    QWidget root;
    VideoConverterGUI window(&root);
    root.show();
    return QApplication::exec();
}
