// What a screen reader and a keyboard user meet: the texts they hear, the keys that reach each
// control, the focus they see, and colours everyone can read.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QPalette>
#include <QSet>
#include <cmath>
#include <string>
#include <vector>

#include "gui/queue_view.h"
#include "gui/run_controller.h"
#include "gui/theme.h"
#include "gui_fixture.h"

namespace {

QString heard(QWidget* control, QAccessible::Text what) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    return accessible != nullptr ? accessible->text(what) : QStringLiteral("<none>");
}

// WCAG 2's relative luminance and contrast ratio.
double luminance(const QColor& colour) {
    // Undoes the sRGB curve for one channel in the range 0 to 1. Values up to 0.04045 lie on its
    // straight stretch; 1 gives (1.055 / 1.055) to the power 2.4, which is 1.
    const auto linear = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

// The order of the arguments does not matter, since the lighter colour goes on top. White and
// black give (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1.
double contrast(const QColor& a, const QColor& b) {
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

// Call after show(): keyboard focus and shortcuts work only in the active window. A failed ASSERT
// here leaves this helper only, so the calling test goes on with the failure recorded.
void activate(QWidget& root) {
    QApplication::setActiveWindow(&root);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
}

}  // namespace

TEST_F(WindowTest, AScreenReaderHearsWhatEachLabelSaysAsItChanges) {
    auto* run = gui->findChild<RunController*>();
    // Each entry pairs a label with the act that changes it and the text then expected. The
    // entries run in order on one window and build on each other: the summary says "2 files"
    // because a.mp4, chosen two entries earlier, is still in the list when b.mp4 is added.
    const struct {
        QWidget* label;
        QString name;
        std::function<void()> change;
        QString said;
    } labels[] = {
        {ui->status_label, "Status", [&] { ui->status_label->setText("Conversion cancelled."); },
         "Conversion cancelled."},
        {ui->filepath_label, "Chosen video file",
         [&] {
             dialogs->files = {{"/videos/a.mp4"}};
             gui->browse_file();
         },
         "/videos/a.mp4"},
        {ui->output_dir_path_label, "Chosen output directory",
         [&] {
             dialogs->directories = {"/footage/out"};
             gui->select_output_dir();
         },
         "/footage/out"},
        {ui->queue_summary, "Total size and free space",
         [&] {
             run->add({"/videos/b.mp4", false});
         },
         "2 files"},
        {ui->progress, "Conversion progress",
         [&] { ui->progress->set_caption("42 % — 1:23 left"); }, "42 % — 1:23 left"},
    };
    // The starting texts have to be checked before the loop, which replaces both.
    EXPECT_EQ(heard(ui->status_label, QAccessible::Description), "Ready");
    EXPECT_EQ(heard(ui->output_dir_path_label, QAccessible::Description),
              "No directory selected. Choose where the converted files go");
    for (const auto& label : labels) {
        SCOPED_TRACE(label.name.toStdString());
        label.change();
        EXPECT_EQ(heard(label.label, QAccessible::Name), label.name);
        EXPECT_EQ(heard(label.label, QAccessible::Description), label.said);
    }
    // A caller writing the record through QLabel is heard too.
    static_cast<QLabel*>(ui->filepath_label)->setText("/videos/other.mov");
    // QLabel::setText is not virtual, so the call through the base pointer bypasses a setText
    // declared by the label's own class; the description must follow all the same.
    EXPECT_EQ(heard(ui->filepath_label, QAccessible::Description), "/videos/other.mov");
}

TEST_F(WindowTest, EveryMenuIsNamedByItsLabelAndEveryMnemonicIsUnique) {
    for (QComboBox* menu : {ui->quality_menu, ui->purpose_menu, ui->proxy_menu, ui->cookies_menu,
                            ui->files_at_once_menu}) {
        SCOPED_TRACE(menu->objectName().toStdString());
        QLabel* label = nullptr;
        // A label knows its buddy but a widget does not know its labels, so all labels are
        // searched. The pointer stays null when none matches.
        for (QLabel* candidate : gui->findChildren<QLabel*>()) {
            label = candidate->buddy() == menu ? candidate : label;
        }
        ASSERT_NE(label, nullptr) << "no label has the menu as its buddy";
        // On Linux Qt names a menu by its value and gives its label as the relation a screen
        // reader says first: "Quality: medium".
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(menu);
        QStringList labelled_by;
        for (const auto& [other, relation] : accessible->relations(QAccessible::Label)) {
            labelled_by << other->text(QAccessible::Name);
        }
        // Comparing whole lists also fails when the menu has no label relation or more than one.
        EXPECT_EQ(labelled_by, QStringList{label->accessibleName()});
        EXPECT_EQ(heard(menu, QAccessible::Value), menu->currentText());
    }

    // Buttons and labels with a buddy share one set of letters, because the same Alt key in two
    // places would be ambiguous. Other controls are skipped.
    QSet<QString> letters;
    for (QWidget* control : controls_of(gui.get())) {
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            text = button->text();
        } else if (auto* label = qobject_cast<QLabel*>(control); label && label->buddy()) {
            text = label->text();
        } else {
            continue;
        }
        // The character after the ampersand decides: "&Open" gives "Alt+O", and a text without an
        // ampersand gives an empty string.
        const QString letter = QKeySequence::mnemonic(text).toString();
        EXPECT_FALSE(letter.isEmpty()) << control->objectName().toStdString() << " has none";
        EXPECT_FALSE(letters.contains(letter)) << letter.toStdString() << " twice";
        letters.insert(letter);
    }

    show();
    activate(root);
    // The key goes to the window, not to the menu, so the focus can reach the menu only through
    // its mnemonic.
    QTest::keyClick(gui.get(), Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), ui->quality_menu);
}

TEST_F(WindowTest, CtrlReturnConverts) {
    show();
    activate(root);
    // The list gets the focus first, so the shortcut has to work from inside a control that
    // handles keys itself.
    ui->queue_list->setFocus();
    QTest::keyClick(ui->queue_list, Qt::Key_Return, Qt::ControlModifier);
    // Nothing was chosen, so the complaint about a missing source is the sign that the key started
    // a conversion.
    EXPECT_EQ(dialogs->errors,
              (std::vector<FakeDialogs::Box>{{"Error", "Please select a file or enter a URL."}}));
}

// The ring sits just outside the focused control, in the theme's colour; in the list it marks the
// current row.
TEST_F(WindowTest, TheKeyboardFocusIsRingedInTheThemesColour) {
    auto* run = gui->findChild<RunController*>();
    // The list needs a row, or there would be no current row to look at in the last part of the
    // loop.
    run->add({"/videos/a.mp4", false});
    show();
    activate(root);
    auto* ring = gui->findChild<FocusRing*>();
    ASSERT_NE(ring, nullptr);
    for (const bool dark : {true, false}) {
        ui->mode_switch->setChecked(dark);
        const QColor colour = builtin_theme(dark ? Appearance::dark : Appearance::light).focus_ring;
        EXPECT_EQ(ring->colour(), colour);
        for (QWidget* control :
             std::initializer_list<QWidget*>{ui->browse_button, ui->url_entry, ui->quality_menu}) {
            // The reason passed is the one Qt gives when the user presses Tab, so this counts as
            // keyboard focus.
            control->setFocus(Qt::TabFocusReason);
            SCOPED_TRACE(control->objectName().toStdString());
            ASSERT_TRUE(ring->isVisible());
            // The ring's rectangle is the control's, grown by the ring's width on every side: with
            // a width of 2, a control at (10, 10) of 100 by 30 would need a ring at (8, 8) of 104
            // by 34. Comparing the two directly works only while both have the same parent.
            EXPECT_EQ(ring->geometry(),
                      control->geometry().adjusted(-FocusRing::width, -FocusRing::width,
                                                   FocusRing::width, FocusRing::width));
            // Grabbed from the window, not from the ring, so the pixels include whatever is
            // painted over it. The samples are taken mid-edge, away from the corners.
            const QImage painted = gui->grab(ring->geometry()).toImage();
            EXPECT_EQ(painted.pixelColor(0, painted.height() / 2), colour);
            EXPECT_EQ(painted.pixelColor(painted.width() / 2, painted.height() - 1), colour);
        }
        ui->queue_list->setFocus(Qt::TabFocusReason);
        ui->queue_list->setCurrentIndex(ui->queue_list->model()->index(0, 0));
        // visualRect answers in the viewport's coordinates, so the grab has to be made from the
        // viewport too.
        const QRect row = ui->queue_list->visualRect(ui->queue_list->currentIndex());
        const QImage list = ui->queue_list->viewport()->grab(row).toImage();
        EXPECT_EQ(list.pixelColor(0, list.height() / 2), colour);
        EXPECT_EQ(list.pixelColor(list.width() / 2, 1), colour);
    }
}

namespace {

struct Pair {
    const char* what;
    QColor text;
    QColor background;
};

// The colours the window paints one on the other, from `theme`.
std::vector<Pair> painted_pairs(const Theme& theme) {
    const QPalette& p = theme.palette;
    const QColor base = p.color(QPalette::Base);
    std::vector<Pair> pairs = {
        {"labels", p.color(QPalette::WindowText), p.color(QPalette::Window)},
        {"entries and rows", p.color(QPalette::Text), base},
        {"placeholder and the rows' second line", p.color(QPalette::PlaceholderText), base},
        {"selected rows", p.color(QPalette::HighlightedText), p.color(QPalette::Highlight)},
        {"tool tips", p.color(QPalette::ToolTipText), p.color(QPalette::ToolTipBase)},
        {"path labels", p.color(QPalette::WindowText), theme.path_label_background},
        {"totals short of space", warning_colour(p), p.color(QPalette::Window)},
    };
    // The states are listed by hand: a new RowState is checked only once it is added here. All of
    // them share one description, so a failure is told apart by its colours.
    for (const RowState state : {RowState::waiting, RowState::converting, RowState::done,
                                 RowState::failed, RowState::unreadable}) {
        pairs.push_back({"a row's state", state_colour(state, p), base});
    }
    return pairs;
}

// The colours inside `control` as painted, down its left edge within its border.
std::vector<QColor> painted_background(QWidget* control) {
    const QImage image = control->grab().toImage();
    std::vector<QColor> colours;
    // Leaves out three pixels at the top and bottom: a control 30 pixels high gives rows 3 to 26,
    // 24 samples. One of 6 pixels or fewer gives none, and the caller would then compare nothing.
    for (int y = 3; y < image.height() - 3; ++y) {
        colours.push_back(image.pixelColor(4, y));
    }
    return colours;
}

}  // namespace

TEST(Contrast, EveryTextIsAtLeast4Point5To1AndTheFocusRing3To1InBothThemes) {
    for (const Appearance appearance : {Appearance::dark, Appearance::light}) {
        const QString file = QStringLiteral(VC_ASSETS_DIR "/") + theme_file_name(appearance);
        SCOPED_TRACE(file.toStdString());
        QString problem;
        const std::optional<Theme> theme = read_theme_file(file, appearance, problem);
        ASSERT_TRUE(theme) << problem.toStdString();
        const Theme builtin = builtin_theme(appearance);
        // Since the file must equal the built-in theme, the contrast checks below, made on the
        // file's colours, hold for both.
        EXPECT_EQ(theme->palette, builtin.palette) << "the file and the built-in colours differ";
        EXPECT_EQ(theme->focus_ring, builtin.focus_ring);
        EXPECT_EQ(theme->path_label_background, builtin.path_label_background);

        for (const Pair& pair : painted_pairs(*theme)) {
            // The limit is sharp: on white, the grey #767676 reaches about 4.54 and passes, while
            // #777777 reaches about 4.48 and fails.
            EXPECT_GE(contrast(pair.text, pair.background), 4.5)
                << pair.what << ": " << pair.text.name().toStdString() << " on "
                << pair.background.name().toStdString();
        }
        const QPalette& p = theme->palette;
        // The ring can lie on the window, on the list's background or on a selected row, so it has
        // to stand out from each.
        for (const QPalette::ColorRole around :
             {QPalette::Window, QPalette::Base, QPalette::Highlight}) {
            EXPECT_GE(contrast(theme->focus_ring, p.color(around)), 3.0)
                << "focus ring on " << p.color(around).name().toStdString();
        }
    }
}

// The style paints buttons and menus in colours of its own making from the palette's: what counts
// is what ends up on the screen.
TEST_F(WindowTest, ButtonsAndMenusAsPaintedAreAtLeast4Point5To1) {
    show();
    for (const bool dark : {true, false}) {
        ui->mode_switch->setChecked(dark);
        for (QWidget* control : std::initializer_list<QWidget*>{
                 ui->convert_button, ui->browse_button, ui->quality_menu}) {
            // The text colour comes from the palette because smoothed letter edges would blend it
            // with the background; only the background is read from pixels.
            const QColor text = control->palette().color(QPalette::ButtonText);
            for (const QColor& background : painted_background(control)) {
                // ASSERT stops at the first bad pixel, where EXPECT would report nearly every row
                // of the same control.
                ASSERT_GE(contrast(text, background), 4.5)
                    << control->objectName().toStdString() << (dark ? " dark: " : " light: ")
                    << text.name().toStdString() << " on " << background.name().toStdString();
            }
        }
    }
}
