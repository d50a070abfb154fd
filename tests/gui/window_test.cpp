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
    std::function<QWidget*(const Controls&)> member;
    QString text;
    bool enabled = true;
};

const std::vector<ControlRow> controls = {
    {"status_label", [](const Controls& c) -> QWidget* { return c.status_label; }, "Ready"},
    {"progress", [](const Controls& c) -> QWidget* { return c.progress; }, ""},
    {"mode_switch", [](const Controls& c) -> QWidget* { return c.mode_switch; }, "Dark Mode"},
    {"label", [](const Controls& c) -> QWidget* { return c.label; },
     "Select video file or enter URL:"},
    {"filepath_label", [](const Controls& c) -> QWidget* { return c.filepath_label; },
     "No file selected"},
    {"browse_button", [](const Controls& c) -> QWidget* { return c.browse_button; }, "Browse"},
    {"url_label", [](const Controls& c) -> QWidget* { return c.url_label; }, "URL:"},
    {"url_entry", [](const Controls& c) -> QWidget* { return c.url_entry; }, ""},
    {"quality_label", [](const Controls& c) -> QWidget* { return c.quality_label; }, "Quality:"},
    {"quality_menu", [](const Controls& c) -> QWidget* { return c.quality_menu; }, "medium"},
    {"cookies_label", [](const Controls& c) -> QWidget* { return c.cookies_label; },
     "Cookies from Browser:"},
    {"cookies_menu", [](const Controls& c) -> QWidget* { return c.cookies_menu; }, "none"},
    {"output_dir_label", [](const Controls& c) -> QWidget* { return c.output_dir_label; },
     "Output Directory:"},
    {"output_dir_button", [](const Controls& c) -> QWidget* { return c.output_dir_button; },
     "Select Directory"},
    {"output_dir_path_label", [](const Controls& c) -> QWidget* { return c.output_dir_path_label; },
     "No directory selected"},
    {"convert_button", [](const Controls& c) -> QWidget* { return c.convert_button; }, "Convert"},
    {"cancel_button", [](const Controls& c) -> QWidget* { return c.cancel_button; }, "Cancel",
     false},
    {"queue_list", [](const Controls& c) -> QWidget* { return c.queue_list; }, ""},
    {"queue_summary", [](const Controls& c) -> QWidget* { return c.queue_summary; }, ""},
    {"retry_button", [](const Controls& c) -> QWidget* { return c.retry_button; }, "Retry Failed",
     false},
};

}  // namespace

TEST_F(WindowTest, HasTheControlsInOrderWithTheirNamesTextsAndStates) {
    const QList<QWidget*> children = gui->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), static_cast<qsizetype>(controls.size()));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlRow& row = controls[i];
        SCOPED_TRACE(row.name);
        QWidget* control = row.member(*ui);
        EXPECT_EQ(children[static_cast<qsizetype>(i)], control);
        EXPECT_EQ(control->objectName(), row.name);
        EXPECT_EQ(text_of(control), row.text);
        EXPECT_EQ(control->isEnabled(), row.enabled);
    }

    EXPECT_TRUE(ui->mode_switch->isChecked());
    EXPECT_EQ(ui->url_entry->placeholderText(), "https://...");
    EXPECT_EQ(ui->progress->mode(), ProgressBar::Mode::determinate);
    EXPECT_EQ(ui->progress->get(), 0.0);
    EXPECT_EQ(ui->progress->value(), ui->progress->minimum());
    EXPECT_EQ(items_of(ui->quality_menu), QStringList({"low", "medium", "high", "archive"}));
    EXPECT_EQ(items_of(ui->cookies_menu),
              QStringList({"none", "brave", "chrome", "chromium", "edge", "firefox", "opera",
                           "safari", "vivaldi", "whale"}));
    EXPECT_EQ(ui->status_label->text(), "Ready");
    EXPECT_EQ(ui->quality_menu->currentText(), "medium");
    EXPECT_EQ(ui->cookies_menu->currentText(), "none");

    EXPECT_EQ(gui->parentWidget(), &root);
    EXPECT_EQ(root.windowTitle(), "Video Converter");
    EXPECT_EQ(root.size(), QSize(600, 750));
    EXPECT_FALSE(root.windowIcon().isNull());
}

TEST_F(WindowTest, ProgressBarShowsFractionsAndAnIndeterminateAnimation) {
    ProgressBar& bar = *ui->progress;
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

    const QRect status = ui->status_label->geometry();
    const QRect bar = ui->progress->geometry();
    EXPECT_EQ(status.bottom() + 1, gui->height()) << "status line against the bottom edge";
    EXPECT_EQ(bar.bottom() + 1 + 10 + 5, status.top()) << "bar right above the status line";
    for (const QRect& docked : {status, bar}) {
        EXPECT_EQ(docked.left(), 10);
        EXPECT_EQ(docked.width(), width - 20);
    }

    for (QWidget* full : std::initializer_list<QWidget*>{ui->filepath_label, ui->url_entry,
                                                         ui->output_dir_path_label}) {
        SCOPED_TRACE(full->objectName().toStdString());
        EXPECT_EQ(full->x(), 20);
        EXPECT_EQ(full->width(), width - 40);
    }

    EXPECT_EQ(ui->mode_switch->pos(), QPoint(20, 10)) << "switch at the top left";

    // The rest stack from the top, centred, with their margins between them.
    const std::vector<std::pair<QWidget*, int>> stack = {
        {ui->mode_switch, 0},
        {ui->label, 20},
        {ui->filepath_label, 10},
        {ui->browse_button, 10},
        {ui->url_label, 20},
        {ui->url_entry, 10},
        {ui->quality_label, 20},
        {ui->quality_menu, 10},
        {ui->cookies_label, 20},
        {ui->cookies_menu, 10},
        {ui->output_dir_label, 20},
        {ui->output_dir_button, 10},
        {ui->output_dir_path_label, 10},
        {ui->convert_button, 25},
        {ui->cancel_button, 10},
    };
    for (std::size_t i = 1; i < stack.size(); ++i) {
        const auto& [control, gap] = stack[i];
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_EQ(control->y() - stack[i - 1].first->geometry().bottom() - 1, gap);
        if (control->width() != width - 40) {
            EXPECT_NEAR(control->geometry().center().x(), width / 2, 1) << "centred";
        }
    }
    EXPECT_LT(ui->cancel_button->geometry().bottom(), bar.top());
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowGeometryTest,
                         testing::Values(QSize(600, 750), QSize(900, 1000), QSize(500, 720)));
