#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <functional>
#include <vector>

#include "gui_fixture.h"

namespace {

// What a user reads on a control.
QString text_of(QWidget* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) {
        return label->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        return button->text();
    }
    if (auto* entry = qobject_cast<QLineEdit*>(control)) {
        return entry->text();
    }
    if (auto* menu = qobject_cast<QComboBox*>(control)) {
        return menu->currentText();
    }
    return {};
}

QStringList items_of(QComboBox* menu) {
    QStringList items;
    for (int i = 0; i < menu->count(); ++i) {
        items << menu->itemText(i);
    }
    return items;
}

struct ControlRow {
    const char* name;
    std::function<QWidget*(VideoConverterGUI&)> member;
    QString text;
    bool enabled = true;
};

using Gui = VideoConverterGUI;
const std::vector<ControlRow> controls = {
    {"status_label", [](Gui& g) { return g.status_label; }, "Ready"},
    {"progress", [](Gui& g) { return g.progress; }, ""},
    {"mode_switch", [](Gui& g) { return g.mode_switch; }, "Dark Mode"},
    {"label", [](Gui& g) { return g.label; }, "Select video file or enter URL:"},
    {"filepath_label", [](Gui& g) { return g.filepath_label; }, "No file selected"},
    {"browse_button", [](Gui& g) { return g.browse_button; }, "Browse"},
    {"url_label", [](Gui& g) { return g.url_label; }, "URL:"},
    {"url_entry", [](Gui& g) { return g.url_entry; }, ""},
    {"quality_label", [](Gui& g) { return g.quality_label; }, "Quality:"},
    {"quality_menu", [](Gui& g) { return g.quality_menu; }, "medium"},
    {"cookies_label", [](Gui& g) { return g.cookies_label; }, "Cookies from Browser:"},
    {"cookies_menu", [](Gui& g) { return g.cookies_menu; }, "none"},
    {"output_dir_label", [](Gui& g) { return g.output_dir_label; }, "Output Directory:"},
    {"output_dir_button", [](Gui& g) { return g.output_dir_button; }, "Select Directory"},
    {"output_dir_path_label", [](Gui& g) { return g.output_dir_path_label; },
     "No directory selected"},
    {"convert_button", [](Gui& g) { return g.convert_button; }, "Convert"},
    {"cancel_button", [](Gui& g) { return g.cancel_button; }, "Cancel", false},
};

}  // namespace

TEST_F(WindowTest, HasTheControlsInOrderWithTheirNamesTextsAndStates) {
    const QList<QWidget*> children = gui->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), static_cast<qsizetype>(controls.size()));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlRow& row = controls[i];
        SCOPED_TRACE(row.name);
        QWidget* control = row.member(*gui);
        EXPECT_EQ(children[static_cast<qsizetype>(i)], control);
        EXPECT_EQ(control->objectName(), row.name);
        EXPECT_EQ(text_of(control), row.text);
        EXPECT_EQ(control->isEnabled(), row.enabled);
    }

    EXPECT_TRUE(gui->mode_switch->isChecked());
    EXPECT_EQ(gui->url_entry->placeholderText(), "https://...");
    EXPECT_EQ(gui->progress->mode(), ProgressBar::Mode::determinate);
    EXPECT_EQ(gui->progress->get(), 0.0);
    EXPECT_EQ(gui->progress->value(), gui->progress->minimum());
    EXPECT_EQ(items_of(gui->quality_menu), QStringList({"low", "medium", "high", "archive"}));
    EXPECT_EQ(items_of(gui->cookies_menu),
              QStringList({"none", "brave", "chrome", "chromium", "edge", "firefox", "opera",
                           "safari", "vivaldi", "whale"}));
    EXPECT_EQ(gui->status_var.get(), "Ready");
    EXPECT_EQ(gui->quality_var.get(), "medium");
    EXPECT_EQ(gui->cookies_var.get(), "none");

    EXPECT_EQ(gui->master, &root);
    EXPECT_EQ(root.windowTitle(), "Video Converter");
    EXPECT_EQ(root.size(), QSize(600, 750));
    EXPECT_FALSE(root.windowIcon().isNull());
}

TEST_F(WindowTest, TextVariablesAndTheirControlsFollowEachOther) {
    gui->status_var.set("Converting video...");
    EXPECT_EQ(gui->status_label->text(), "Converting video...");

    gui->quality_var.set("archive");
    EXPECT_EQ(gui->quality_menu->currentText(), "archive");
    gui->quality_menu->setCurrentIndex(0);
    EXPECT_EQ(gui->quality_var.get(), "low");

    gui->cookies_menu->setCurrentText("firefox");
    EXPECT_EQ(gui->cookies_var.get(), "firefox");
    gui->cookies_var.set("none");
    EXPECT_EQ(gui->cookies_menu->currentText(), "none");
}

TEST_F(WindowTest, ProgressBarShowsFractionsAndAnIndeterminateAnimation) {
    ProgressBar& bar = *gui->progress;
    const int steps = ProgressBar::steps;
    const std::vector<std::pair<double, int>> fractions = {
        {0.5, steps / 2}, {1.0, steps}, {1.7, steps}, {-0.2, 0}};
    for (const auto& [fraction, shown] : fractions) {
        bar.set(fraction);
        EXPECT_EQ(bar.value(), shown) << fraction;
    }

    bar.set(0.25);
    bar.set_mode(ProgressBar::Mode::indeterminate);
    bar.start();
    EXPECT_TRUE(bar.animating());
    EXPECT_EQ(bar.maximum(), 0) << "Qt animates a bar whose range is empty";
    bar.stop();
    EXPECT_EQ(bar.maximum(), steps);
    bar.set_mode(ProgressBar::Mode::determinate);
    EXPECT_EQ(bar.value(), steps / 4);
}

void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << "x" << size.height();
}

// Users see the window at its first size and after they resize it.
class WindowGeometryTest : public WindowTest, public testing::WithParamInterface<QSize> {};

TEST_P(WindowGeometryTest, KeepsTheLayoutAtAnySize) {
    show();
    root.resize(GetParam());
    QTest::qWait(10);
    ASSERT_EQ(gui->geometry(), root.rect()) << "the window fills its root window";
    const int width = gui->width();

    const QRect status = gui->status_label->geometry();
    const QRect bar = gui->progress->geometry();
    EXPECT_EQ(status.bottom() + 1, gui->height()) << "status line against the bottom edge";
    EXPECT_EQ(bar.bottom() + 1 + 10 + 5, status.top()) << "bar right above the status line";
    for (const QRect& docked : {status, bar}) {
        EXPECT_EQ(docked.left(), 10);
        EXPECT_EQ(docked.width(), width - 20);
    }

    for (QWidget* full : std::initializer_list<QWidget*>{gui->filepath_label, gui->url_entry,
                                                         gui->output_dir_path_label}) {
        SCOPED_TRACE(full->objectName().toStdString());
        EXPECT_EQ(full->x(), 20);
        EXPECT_EQ(full->width(), width - 40);
    }

    EXPECT_EQ(gui->mode_switch->pos(), QPoint(20, 10)) << "switch at the top left";

    // The rest stack from the top, centred, with their margins between them.
    const std::vector<std::pair<QWidget*, int>> stack = {
        {gui->mode_switch, 0},
        {gui->label, 20},
        {gui->filepath_label, 10},
        {gui->browse_button, 10},
        {gui->url_label, 20},
        {gui->url_entry, 10},
        {gui->quality_label, 20},
        {gui->quality_menu, 10},
        {gui->cookies_label, 20},
        {gui->cookies_menu, 10},
        {gui->output_dir_label, 20},
        {gui->output_dir_button, 10},
        {gui->output_dir_path_label, 10},
        {gui->convert_button, 25},
        {gui->cancel_button, 10},
    };
    for (std::size_t i = 1; i < stack.size(); ++i) {
        const auto& [control, gap] = stack[i];
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_EQ(control->y() - stack[i - 1].first->geometry().bottom() - 1, gap);
        if (control->width() != width - 40) {
            EXPECT_NEAR(control->geometry().center().x(), width / 2, 1) << "centred";
        }
    }
    EXPECT_LT(gui->cancel_button->geometry().bottom(), bar.top());
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowGeometryTest,
                         testing::Values(QSize(600, 750), QSize(900, 1000), QSize(500, 720)));
