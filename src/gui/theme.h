#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <optional>

enum class Appearance { dark, light };

// What a theme file sets: the colours of the controls, and those no palette role describes: the
// background of the two path labels and the ring around the control with the keyboard focus.
struct Theme {
    QPalette palette;
    QColor path_label_background;
    QColor focus_ring;
};

// The theme the program falls back on when its file cannot be used.
Theme builtin_theme(Appearance appearance);

// "custom_theme_dark.json" or "custom_theme_light.json".
QString theme_file_name(Appearance appearance);

// Reads a theme file. Anything the file leaves out keeps the built-in value for `appearance`.
// Returns nothing, with the reason in `problem`, when the file is missing, unreadable or wrong.
std::optional<Theme> read_theme_file(const QString& path, Appearance appearance, QString& problem);

// Where the theme files are: beside the executable (a build tree, or a program unpacked into one
// directory), else in ../share/video-converter next to it (an installed program).
QString default_theme_dir();

// The program's icon, drawn rather than loaded so that it cannot go missing.
QIcon app_icon();
