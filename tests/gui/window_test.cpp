/*
 * Checks what the main window shows and where, by building it through the shared fixture and
 * reading its widgets, without converting anything. A table of expected controls is walked beside
 * the window's own children, and a parameterized test lays the window out at several sizes with
 * ten rows in the list. Smaller tests cover the progress bar, the empty list's hint, the
 * remembered size and the proxy menu. Tests that need rows add them straight to the RunController
 * found among the window's children. The layout test lets the event loop run before it reads
 * geometry, since Qt delivers resizes and layouts as events.
 */
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "gui/queue_model.h"
#include "gui/run_controller.h"
#include "gui_fixture.h"

namespace {

// What a user reads on a control: its text, the mnemonic's "&" shown as the letter underlined.
QString text_of(QWidget* control) {
    // QLabel treats "&" as a mnemonic only when it has a buddy; without one the character is shown
    // as it is, so it must stay in the text compared here.
    if (auto* label = qobject_cast<QLabel*>(control)) {
        return label->buddy() != nullptr ? without_mnemonic(label->text()) : label->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        return without_mnemonic(button->text());
    }
    if (auto* entry = qobject_cast<QLineEdit*>(control)) {
        return entry->text();
    }
    if (auto* menu = qobject_cast<QComboBox*>(control)) {
        return menu->currentText();
    }
    // Widgets of other kinds have no text to compare and read as empty, which is what the rows for
    // the progress bar and the list expect.
    return {};
}

QStringList items_of(QComboBox* menu) {
    QStringList items;
    for (int i = 0; i < menu->count(); ++i) {
        items << menu->itemText(i);
    }
    return items;
}

// One expected control. The member is a function rather than a pointer because the table is built
// before any window exists; each test applies it to its own Controls. Rows leave out the last
// field unless the control starts disabled.
struct ControlRow {
    const char* name;
    std::function<QWidget*(const Controls&)> member;
    QString text;
    bool enabled = true;
};

// The order is part of the test: row i must be the i-th widget that controls_of returns, and the
// name must equal the widget's objectName. A control added to the window needs a row at the same
// position here.
const std::vector<ControlRow> controls = {
    {"status_label", [](const Controls& c) -> QWidget* { return c.status_label; }, "Ready"},
    {"progress", [](const Controls& c) -> QWidget* { return c.progress; }, ""},
    {"mode_switch", [](const Controls& c) -> QWidget* { return c.mode_switch; }, "Dark Mode"},
    {"about_button", [](const Controls& c) -> QWidget* { return c.about_button; }, "About"},
    {"label", [](const Controls& c) -> QWidget* { return c.label; },
     "Select video file or enter URL:"},
    {"filepath_label", [](const Controls& c) -> QWidget* { return c.filepath_label; },
     "No file selected"},
    {"browse_button", [](const Controls& c) -> QWidget* { return c.browse_button; }, "Browse"},
    {"add_folder_button", [](const Controls& c) -> QWidget* { return c.add_folder_button; },
     "Add Folder…"},
    {"watch_button", [](const Controls& c) -> QWidget* { return c.watch_button; },
     "Watch a Folder…"},
    {"url_label", [](const Controls& c) -> QWidget* { return c.url_label; }, "URL:"},
    {"url_entry", [](const Controls& c) -> QWidget* { return c.url_entry; }, ""},
    {"quality_label", [](const Controls& c) -> QWidget* { return c.quality_label; }, "Quality:"},
    {"quality_menu", [](const Controls& c) -> QWidget* { return c.quality_menu; }, "medium"},
    {"purpose_label", [](const Controls& c) -> QWidget* { return c.purpose_label; }, "Purpose:"},
    {"purpose_menu", [](const Controls& c) -> QWidget* { return c.purpose_menu; },
     "Editing (DNxHR .mov)"},
    {"proxy_label", [](const Controls& c) -> QWidget* { return c.proxy_label; }, "Proxy:"},
    {"proxy_menu", [](const Controls& c) -> QWidget* { return c.proxy_menu; }, "No proxies"},
    {"cookies_label", [](const Controls& c) -> QWidget* { return c.cookies_label; },
     "Cookies from Browser:"},
    {"cookies_menu", [](const Controls& c) -> QWidget* { return c.cookies_menu; }, "none"},
    {"output_dir_label", [](const Controls& c) -> QWidget* { return c.output_dir_label; },
     "Output Directory:"},
    {"output_dir_button", [](const Controls& c) -> QWidget* { return c.output_dir_button; },
     "Select Directory"},
    {"output_dir_path_label", [](const Controls& c) -> QWidget* { return c.output_dir_path_label; },
     "No directory selected"},
    {"files_at_once_label", [](const Controls& c) -> QWidget* { return c.files_at_once_label; },
     "Files at once:"},
    {"files_at_once_menu", [](const Controls& c) -> QWidget* { return c.files_at_once_menu; },
     "Automatic"},
    {"convert_button", [](const Controls& c) -> QWidget* { return c.convert_button; }, "Convert"},
    {"cancel_button", [](const Controls& c) -> QWidget* { return c.cancel_button; }, "Cancel",
     false},
    {"pause_button", [](const Controls& c) -> QWidget* { return c.pause_button; }, "Pause", false},
    {"card_offer", [](const Controls& c) -> QWidget* { return c.card_offer; }, ""},
    {"card_add_button", [](const Controls& c) -> QWidget* { return c.card_add_button; },
     "Add Clips"},
    {"queue_list", [](const Controls& c) -> QWidget* { return c.queue_list; }, ""},
    {"queue_summary", [](const Controls& c) -> QWidget* { return c.queue_summary; }, ""},
    {"retry_button", [](const Controls& c) -> QWidget* { return c.retry_button; }, "Retry Failed",
     false},
    {"clear_button", [](const Controls& c) -> QWidget* { return c.clear_button; }, "Clear", false},
};

}  // namespace

TEST_F(WindowTest, HasTheControlsInOrderWithTheirNamesTextsAndStates) {
    const QList<QWidget*> children = controls_of(gui.get());
    // Fatal on purpose: the loop indexes the children by table position, so a window with fewer
    // controls than rows would be read past its end.
    ASSERT_EQ(children.size(), static_cast<qsizetype>(controls.size()));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlRow& row = controls[i];
        SCOPED_TRACE(row.name);
        QWidget* control = row.member(*ui);
        // The pointer check ties the child's position to the Controls member, and the name check
        // ties that member to its objectName, so two members swapped by mistake fail even if their
        // texts agree.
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
    EXPECT_EQ(items_of(ui->purpose_menu),
              QStringList({"Editing (DNxHR .mov)", "Upload (H.264 .mp4)"}));
    EXPECT_EQ(items_of(ui->proxy_menu), QStringList({"No proxies", "Half size", "Quarter size"}));
    EXPECT_EQ(items_of(ui->cookies_menu),
              QStringList({"none", "brave", "chrome", "chromium", "edge", "firefox", "opera",
                           "safari", "vivaldi", "whale"}));
    EXPECT_EQ(items_of(ui->files_at_once_menu), QStringList({"Automatic", "1", "2", "3", "4"}));
    // The buddy is what lets the label's mnemonic move the focus to the menu.
    EXPECT_EQ(ui->files_at_once_label->buddy(), ui->files_at_once_menu);
    EXPECT_EQ(ui->status_label->text(), "Ready");
    EXPECT_EQ(ui->quality_menu->currentText(), "medium");
    EXPECT_EQ(ui->cookies_menu->currentText(), "none");

    EXPECT_EQ(gui->parentWidget(), &root);
    EXPECT_EQ(root.windowTitle(), "Video Converter");
    EXPECT_EQ(root.size(), QSize(960, 680));
    EXPECT_FALSE(root.windowIcon().isNull());
}

TEST_F(WindowTest, ProgressBarShowsFractionsAndAnIndeterminateAnimation) {
    ProgressBar& bar = *ui->progress;
    const int steps = ProgressBar::steps;
    // Fractions outside 0 to 1 are clamped, not refused: 1.7 shows a full bar and -0.2 an empty
    // one.
    const std::vector<std::pair<double, int>> fractions = {
        {0.5, steps / 2}, {1.0, steps}, {1.7, steps}, {-0.2, 0}};
    for (const auto& [fraction, shown] : fractions) {
        bar.set(fraction);
        EXPECT_EQ(bar.value(), shown) << fraction;
    }

    // The quarter is set first to show that it outlives the animation. While animating the maximum
    // is 0, so the bar itself can't hold the value; after the return to determinate it must read
    // steps / 4 again without another set().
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

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in QSize's own
// namespace, the global one. Inside the unnamed namespace it would not be found, and a failed size
// comparison would not print as 960x680.
void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << "x" << size.height();
}

namespace {

// How many rows of the list are in view from top to bottom.
int whole_rows_in_view(QAbstractItemView* list) {
    // visualRect() is in viewport coordinates, and contains() needs the whole rectangle inside, so
    // a row cut off at the bottom edge does not count.
    const QRect viewport = list->viewport()->rect();
    int whole = 0;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        if (viewport.contains(list->visualRect(list->model()->index(row, 0)))) {
            ++whole;
        }
    }
    return whole;
}

}  // namespace

// The list takes the window: a day's clips in view at the sizes laptops give it, and every control
// still on screen in a small window.
struct WindowSize {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::optional<QSize> size;  // none: as the first start opens it
    // The least number of whole rows that must be in view; more is fine, up to the ten rows the
    // test adds.
    int rows;
};

// WindowTest takes no parameter itself, so WithParamInterface adds GetParam() beside the fixture's
// window.
class WindowGeometryTest : public WindowTest, public testing::WithParamInterface<WindowSize> {};

TEST_P(WindowGeometryTest, ShowsTheListAndEveryControl) {
    const WindowSize& param = GetParam();
    auto* run = gui->findChild<RunController*>();
    for (int i = 0; i < 10; ++i) {
        // The number is padded to three digits, giving /videos/A000.mp4 to /videos/A009.mp4.
        run->add({QStringLiteral("/videos/A%1.mp4").arg(i, 3, 10, QLatin1Char('0')).toStdString(),
                  false});
    }
    show();
    if (param.size) {
        root.resize(*param.size);
    }
    // Lets the event loop deliver the resize and lay the widgets out; geometry read sooner could
    // still be the old one.
    QTest::qWait(20);
    // The same limits as the laptop_maximised size. They matter most for the first start, where
    // the window picks its own size.
    EXPECT_LE(root.width(), 1366);
    EXPECT_LE(root.height(), 728);
    ASSERT_EQ(gui->geometry(), root.rect()) << "the window fills its root window";
    EXPECT_GE(whole_rows_in_view(ui->queue_list), param.rows);

    for (QWidget* control : controls_of(gui.get())) {
        SCOPED_TRACE(control->objectName().toStdString());
        if (control == ui->card_offer || control == ui->card_add_button) {
            EXPECT_FALSE(control->isVisible()) << "shown only while a card is mounted";
            continue;
        }
        EXPECT_TRUE(control->isVisible());
        // A widget's geometry is in its parent's coordinates, so this comparison relies on the
        // controls being direct children of the window.
        EXPECT_TRUE(gui->rect().contains(control->geometry()));
    }
    // The run's controls at the bottom, under the list; the choices above it.
    const int list_top = ui->queue_list->geometry().top();
    const int list_bottom = ui->queue_list->geometry().bottom();
    for (QWidget* choice : std::initializer_list<QWidget*>{
             ui->browse_button, ui->url_entry, ui->quality_menu, ui->purpose_menu, ui->cookies_menu,
             ui->output_dir_button, ui->filepath_label, ui->mode_switch}) {
        EXPECT_LT(choice->geometry().bottom(), list_top) << choice->objectName().toStdString();
    }
    // Inside this loop the name run means a control and hides the controller declared above.
    for (QWidget* run :
         std::initializer_list<QWidget*>{ui->convert_button, ui->cancel_button, ui->pause_button,
                                         ui->progress, ui->status_label}) {
        EXPECT_GT(run->geometry().top(), list_bottom) << run->objectName().toStdString();
    }
    // QRect::bottom() is the last pixel row inside the rectangle, hence the 1; the 6 is the gap
    // left below. At a height of 600 the label ends on row 593, and rows 594 to 599 stay free.
    EXPECT_EQ(ui->status_label->geometry().bottom() + 1 + 6, gui->height());
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowGeometryTest,
                         testing::Values(WindowSize{"first_start", std::nullopt, 6},
                                         WindowSize{"laptop_maximised", QSize(1366, 728), 8},
                                         WindowSize{"small", QSize(800, 600), 3}),
                         [](const testing::TestParamInfo<WindowSize>& info) {
                             return std::string(info.param.name);
                         });

// An empty list says what can be dropped on it, on screen and to a screen reader.
TEST_F(WindowTest, AnEmptyListSaysWhatCanBeDroppedOnIt) {
    show();
    QAbstractItemView* list = ui->queue_list;
    const QString hint = "Drop video files, folders or a web address here";
    EXPECT_EQ(list->accessibleDescription(), hint);
    // The hint is painted: the empty list is not all one colour.
    const QImage empty = list->viewport()->grab().toImage();
    // The corner pixel stands for the background, and both loops stop at the first pixel that
    // differs from it.
    bool painted = false;
    for (int y = 0; y < empty.height() && !painted; ++y) {
        for (int x = 0; x < empty.width() && !painted; ++x) {
            painted = empty.pixel(x, y) != empty.pixel(0, 0);
        }
    }
    EXPECT_TRUE(painted);

    // The description has to follow the row count both ways: gone with the first row, back when
    // the last one is removed.
    auto* run = gui->findChild<RunController*>();
    const vc::ItemId id = run->add({"/videos/a.mp4", false});
    EXPECT_EQ(list->accessibleDescription(), "");
    EXPECT_TRUE(run->remove({id}));
    EXPECT_EQ(list->accessibleDescription(), hint);
}

TEST(WindowPlace, TheSizeAndPlaceComeBackAtTheNextStart) {
    // A size stored by an earlier test would otherwise decide how the first window opens.
    QSettings().clear();
    {
        // The block ends the first window before the second is built, as between two starts. The
        // window is declared after its parent so that it is destroyed first; the other way round,
        // root would delete a child that lives on the stack.
        QWidget root;
        VideoConverterGUI window(&root, std::make_unique<FakeDialogs>(),
                                 QStringLiteral(VC_ASSETS_DIR));
        root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
        root.resize(900, 640);
        QTest::qWait(20);
        root.close();
    }
    QWidget root;
    VideoConverterGUI window(&root, std::make_unique<FakeDialogs>(), QStringLiteral(VC_ASSETS_DIR));
    // The second root is neither shown nor resized, so its size can only come from what the first
    // window stored.
    EXPECT_EQ(root.size(), QSize(900, 640));
}

// Proxies are for editing copies: for an upload the menu is put aside and reads "No proxy", and the
// choice comes back with the editing purpose.
TEST_F(WindowTest, TheProxyMenuIsLabelledAndReadsNoProxyForAnUpload) {
    EXPECT_EQ(ui->proxy_label->buddy(), ui->proxy_menu);
    ui->proxy_menu->setCurrentText("Half size");
    // Index 1 is the upload purpose and index 0 the editing one, in the order the controls test
    // expects.
    ui->purpose_menu->setCurrentIndex(1);
    EXPECT_FALSE(ui->proxy_menu->isEnabled());
    // With no entry selected, QComboBox has an empty current text and shows its placeholder
    // instead.
    EXPECT_EQ(ui->proxy_menu->currentText(), "");
    EXPECT_EQ(ui->proxy_menu->placeholderText(), "No proxy");
    // Emptying the menu must not be stored as a choice: the setting still says "half" while the
    // menu is put aside, and "Half size" is selected again below.
    EXPECT_EQ(QSettings().value("proxy").toString(), "half");
    ui->purpose_menu->setCurrentIndex(0);
    EXPECT_TRUE(ui->proxy_menu->isEnabled());
    EXPECT_EQ(ui->proxy_menu->currentText(), "Half size");
}
