/*
 * Supplies the window's colours for the dark and the light appearance, and draws the program's
 * icon. builtin_theme fills a whole theme from the tables here; read_theme_file starts from that
 * theme and lays a JSON file over it, so a file need only name what it changes. The first fault
 * found in a file rejects all of it, with the reason left in `problem`. default_theme_dir and
 * theme_file_name together tell where such a file is looked for.
 */
#include "gui/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <initializer_list>
#include <utility>

namespace {

using RoleColours = std::initializer_list<std::pair<QPalette::ColorRole, const char*>>;

// Kept in step with assets/custom_theme_*.json, so that a lost file changes nothing visible.
const RoleColours dark_colours = {
    {QPalette::Window, "#242424"},
    {QPalette::WindowText, "#dce4ee"},
    {QPalette::Base, "#343638"},
    {QPalette::AlternateBase, "#2b2b2b"},
    {QPalette::Text, "#dce4ee"},
    {QPalette::PlaceholderText, "#a3a9ae"},
    {QPalette::Button, "#0f3c60"},
    {QPalette::ButtonText, "#ffffff"},
    {QPalette::BrightText, "#ffffff"},
    {QPalette::Highlight, "#1f6aa5"},
    {QPalette::HighlightedText, "#ffffff"},
    {QPalette::Light, "#5a5e62"},
    {QPalette::Midlight, "#45484b"},
    {QPalette::Mid, "#4a4d50"},
    {QPalette::Dark, "#1a1a1a"},
    {QPalette::Shadow, "#0d0d0d"},
    {QPalette::ToolTipBase, "#2b2b2b"},
    {QPalette::ToolTipText, "#dce4ee"},
    {QPalette::Link, "#5aa0e6"},
    {QPalette::LinkVisited, "#a08ad6"},
};
// Laid over the full table for the Disabled group only. A role not listed here, such as Window,
// looks the same disabled as enabled.
const RoleColours dark_disabled_colours = {
    {QPalette::WindowText, "#7a8086"}, {QPalette::Text, "#6e7479"}, {QPalette::Button, "#2f4d66"},
    {QPalette::ButtonText, "#8a9097"}, {QPalette::Base, "#2e3032"},
};
// Names the same 20 roles as the dark table. A role left out would keep whatever a new QPalette
// holds, and so would not follow the appearance.
const RoleColours light_colours = {
    {QPalette::Window, "#ebebeb"},
    {QPalette::WindowText, "#1a1a1a"},
    {QPalette::Base, "#f9f9fa"},
    {QPalette::AlternateBase, "#f0f0f0"},
    {QPalette::Text, "#1a1a1a"},
    {QPalette::PlaceholderText, "#63676c"},
    {QPalette::Button, "#12436b"},
    {QPalette::ButtonText, "#ffffff"},
    {QPalette::BrightText, "#ffffff"},
    {QPalette::Highlight, "#2b6aa6"},
    {QPalette::HighlightedText, "#ffffff"},
    {QPalette::Light, "#ffffff"},
    {QPalette::Midlight, "#e0e0e0"},
    {QPalette::Mid, "#a9adb1"},
    {QPalette::Dark, "#9a9a9a"},
    {QPalette::Shadow, "#6a6a6a"},
    {QPalette::ToolTipBase, "#ffffdc"},
    {QPalette::ToolTipText, "#1a1a1a"},
    {QPalette::Link, "#1f6aa5"},
    {QPalette::LinkVisited, "#6a4fb0"},
};
const RoleColours light_disabled_colours = {
    {QPalette::WindowText, "#9a9a9a"}, {QPalette::Text, "#9a9a9a"}, {QPalette::Button, "#a7c2dc"},
    {QPalette::ButtonText, "#eef3f8"}, {QPalette::Base, "#eeeeee"},
};

// At least 3:1 against the window, the entries and the list, and a selected row.
const char* const dark_focus_ring = "#f0b429";
const char* const light_focus_ring = "#101010";

// The X11 colours "gray25" and "gray75".
const QColor gray25(0x40, 0x40, 0x40);
// 25% of 255 is 63.75, rounded to 64 (0x40); 75% is 191.25, rounded to 191 (0xbf).
const QColor gray75(0xbf, 0xbf, 0xbf);

// A later call overwrites an earlier one for the same role and group, which is how the disabled
// colours refine the full table.
void set_colours(QPalette& palette, const RoleColours& colours,
                 std::initializer_list<QPalette::ColorGroup> groups) {
    for (const auto& [role, name] : colours) {
        for (const QPalette::ColorGroup group : groups) {
            palette.setColor(group, role, QColor(QLatin1StringView(name)));
        }
    }
}

// Reads {"Role": "#rrggbb", ...} into the palette's `groups`; false, with the reason, on a role
// or colour that is not one.
bool read_colours(const QJsonValue& value, const QString& key, QPalette& palette,
                  std::initializer_list<QPalette::ColorGroup> groups, QString& problem) {
    if (!value.isObject()) {
        problem = QStringLiteral("\"%1\" is not an object of colour roles").arg(key);
        return false;
    }
    // The names accepted are those of Qt's own enum, such as "WindowText", so no list of roles has
    // to be kept here.
    const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
    const QJsonObject object = value.toObject();
    // Colours are stored as they are read, so a fault halfway leaves the palette partly changed.
    // The caller must then drop it, as read_theme_file does.
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        const int role = roles.keyToValue(it.key().toLatin1().constData(), &known);
        // The range check is needed besides `known`: NColorRoles is itself a name in the enum, but
        // stands for the number of roles and not for one.
        if (!known || role < 0 || role >= QPalette::NColorRoles) {
            problem = QStringLiteral("\"%1\" has an unknown colour role \"%2\"").arg(key, it.key());
            return false;
        }
        // QColor also takes colour names, so "red" passes as well as "#ff0000". A value that is
        // not a string reads as empty, which is no valid colour.
        const QColor colour(it.value().toString());
        if (!it.value().isString() || !colour.isValid()) {
            problem = QStringLiteral("\"%1\": \"%2\" is not a colour").arg(key, it.key());
            return false;
        }
        for (const QPalette::ColorGroup group : groups) {
            palette.setColor(group, static_cast<QPalette::ColorRole>(role), colour);
        }
    }
    return true;
}

}  // namespace

Theme builtin_theme(Appearance appearance) {
    const bool dark = appearance == Appearance::dark;
    Theme theme;
    // The full table goes to all three groups first, then the short one to Disabled. In the dark
    // theme Button is #0f3c60 everywhere until the second call makes it #2f4d66 when disabled; in
    // the other order that would be lost.
    set_colours(theme.palette, dark ? dark_colours : light_colours,
                {QPalette::Active, QPalette::Inactive, QPalette::Disabled});
    set_colours(theme.palette, dark ? dark_disabled_colours : light_disabled_colours,
                {QPalette::Disabled});
    theme.path_label_background = dark ? gray25 : gray75;
    theme.focus_ring = QColor(QLatin1StringView(dark ? dark_focus_ring : light_focus_ring));
    return theme;
}

QString theme_file_name(Appearance appearance) {
    return appearance == Appearance::dark ? QStringLiteral("custom_theme_dark.json")
                                          : QStringLiteral("custom_theme_light.json");
}

// Gives a complete theme or none, never a half-read one. `problem` is written only on failure, so
// it means nothing after a success.
std::optional<Theme> read_theme_file(const QString& path, Appearance appearance, QString& problem) {
    QFile file(path);
    if (!file.exists()) {
        problem = QStringLiteral("no such file");
        return std::nullopt;
    }
    // exists() is also true for a directory, so this case gets its own plain reason before the
    // attempt to open it.
    if (QFileInfo(path).isDir()) {
        problem = QStringLiteral("a directory, not a file");
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
        return std::nullopt;
    }
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        problem = QStringLiteral("not JSON: %1 at byte %2")
                      .arg(parse_error.errorString())
                      .arg(parse_error.offset);
        return std::nullopt;
    }
    // Valid JSON may still be an array, such as [], which has no keys to read.
    if (!document.isObject()) {
        problem = QStringLiteral("not a JSON object");
        return std::nullopt;
    }

    // Starting from the built-in theme lets a file be partial: {} gives exactly the built-in
    // colours.
    Theme theme = builtin_theme(appearance);
    const QJsonObject root = document.object();
    // Every key is checked before any value is read, so a misspelt key is reported and not
    // silently ignored. "comment" is accepted but its value is never used.
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QString& key = it.key();
        const bool known = key == "palette" || key == "disabled" ||
                           key == "path_label_background" || key == "focus_ring" ||
                           key == "comment";
        if (!known) {
            problem = QStringLiteral("unknown key \"%1\"").arg(key);
            return std::nullopt;
        }
    }
    // "disabled" refines what "palette" set for every state, so it must come second.
    if (root.contains("palette") &&
        !read_colours(root.value("palette"), QStringLiteral("palette"), theme.palette,
                      {QPalette::Active, QPalette::Inactive, QPalette::Disabled}, problem)) {
        return std::nullopt;
    }
    // "palette" has also overwritten the built-in disabled colours. A dark file that sets Button
    // to "#333333" there, and has no "disabled" entry for it, shows disabled buttons in #333333
    // and no longer in #2f4d66.
    if (root.contains("disabled") &&
        !read_colours(root.value("disabled"), QStringLiteral("disabled"), theme.palette,
                      {QPalette::Disabled}, problem)) {
        return std::nullopt;
    }
    // The pointers lead into `theme`, so storing through them changes the result directly. A key
    // added here must also join the known ones above, or files using it are refused.
    for (const auto& [key, colour] :
         {std::pair{"path_label_background", &theme.path_label_background},
          std::pair{"focus_ring", &theme.focus_ring}}) {
        if (!root.contains(QLatin1StringView(key))) {
            continue;
        }
        const QJsonValue value = root.value(QLatin1StringView(key));
        const QColor read(value.toString());
        if (!value.isString() || !read.isValid()) {
            problem = QStringLiteral("\"%1\" is not a colour").arg(QLatin1StringView(key));
            return std::nullopt;
        }
        *colour = read;
    }
    return theme;
}

// Files beside the program win over the installed ones, and the program's own directory is also
// the answer when neither place has them. Only the dark file is looked for; the light one is
// expected next to it. For a program in /usr/bin the installed place is
// /usr/share/video-converter.
QString default_theme_dir() {
    const QDir program_dir(QCoreApplication::applicationDirPath());
    const QString installed = program_dir.filePath(QStringLiteral("../share/video-converter"));
    if (!program_dir.exists(theme_file_name(Appearance::dark)) &&
        QFileInfo::exists(QDir(installed).filePath(theme_file_name(Appearance::dark)))) {
        return QDir::cleanPath(installed);
    }
    return program_dir.path();
}

// Draws the picture afresh at each size, which keeps small icons sharper than shrinking one large
// image. QPixmap needs the GUI application object to exist first.
QIcon app_icon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        // A new pixmap's contents are undefined, so it is cleared before anything is drawn.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // All coordinates below are on a 64 by 64 grid: the factor is 0.25 at size 16 and 4 at
        // 256. Dividing by 64.0 matters, since 16 / 64 in integers is 0.
        painter.scale(size / 64.0, size / 64.0);

        // A film frame with a play sign, in the blue of the buttons.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor("#1f6aa5"));
        painter.drawRoundedRect(QRectF(2, 6, 60, 52), 10, 10);
        painter.setBrush(QColor("#0f3c60"));
        // The frame spans y 6 to 58 and this band 16 to 48, leaving a strip 10 high above and
        // below for the holes.
        painter.drawRect(QRectF(2, 16, 60, 32));
        painter.setBrush(QColor("#dce4ee"));
        for (int hole = 0; hole < 5; ++hole) {
            // The holes start at x 8, 19, 30, 41 and 52; the last ends at 58, inside the frame's
            // edge at 62.
            const double x = 8 + hole * 11;
            painter.drawRoundedRect(QRectF(x, 9, 6, 4), 1, 1);
            painter.drawRoundedRect(QRectF(x, 51, 6, 4), 1, 1);
        }
        QPainterPath play;
        // The triangle's centre of mass is at x 31, y 32, so it looks centred although its box
        // lies slightly to the right.
        play.moveTo(25, 22);
        play.lineTo(43, 32);
        play.lineTo(25, 42);
        play.closeSubpath();
        painter.setBrush(Qt::white);
        painter.drawPath(play);
        // Painting ends before the icon takes its copy, so the pixmap is not shared while a
        // painter is still active on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
