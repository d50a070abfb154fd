/*
 * Titles and sizes the window passed in, which must not be null.
 */
#include "gui.h"

VideoConverterGUI::VideoConverterGUI(QWidget* master_window)
    : QWidget(master_window), master(master_window) {
    master->setWindowTitle("Video Converter");
    master->resize(600, 750);
}
