/*
 * Shows the converter widget edge to edge in one top-level window and returns the event loop's
 * exit code.
 */
#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include "gui.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new VideoConverterGUI(&root));
    root.show();
    return QApplication::exec();
}
