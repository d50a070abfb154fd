/*
 * Checks which colours the window ends up with from its theme files. One test clicks the mode
 * switch and reads the palettes of live widgets before and after. A parameterised suite puts a
 * broken dark theme, or none, in a temporary directory, builds a window on it and reads the
 * console, and the last test calls the theme reader directly. Where the console matters, capture
 * of stderr starts before the window is built, because the warning is expected during
 * construction.
 */
#include <QPalette>
#include <string>
#include <vector>

#include "gui_fixture.h"
#include "support.h"

namespace {

QColor window_colour(QWidget* widget) {
    return widget->palette().color(QPalette::Window);
}

// 0x40 is 64 of 255, about 25 %, and 0xbf is 191, about 75 %. The path labels are expected to have
// the first in dark mode and the second in light mode.
const QColor gray25(0x40, 0x40, 0x40);
const QColor gray75(0xbf, 0xbf, 0xbf);

}  // namespace

TEST_F(WindowTest, SwitchFlipsBetweenDarkAndLightControlsButNotTheRootWindow) {
    // Taken before the clicks and compared at the end, so a theme that leaked from the window into
    // its parent would show.
    const QPalette root_palette = root.palette();
    show();
    const auto expect_controls = [this](bool dark) {
        EXPECT_EQ(ui->mode_switch->isChecked(), dark);
        EXPECT_EQ(is_dark(window_colour(gui.get())), dark);
        EXPECT_EQ(is_dark(ui->label->palette().color(QPalette::WindowText)), !dark);
        EXPECT_EQ(is_dark(ui->url_entry->palette().color(QPalette::Base)), dark);
        for (QWidget* path_label :
             std::initializer_list<QWidget*>{ui->filepath_label, ui->output_dir_path_label}) {
            EXPECT_EQ(background_of(path_label), dark ? gray25 : gray75)
                << path_label->objectName().toStdString();
        }
    };

    expect_controls(true);
    ui->mode_switch->click();
    expect_controls(false);
    ui->mode_switch->click();
    expect_controls(true);
    EXPECT_EQ(root.palette(), root_palette);
}

TEST(Themes, ShippedFilesLoadWithoutComplaint) {
    testing::internal::CaptureStderr();
    {
        // The block destroys the window before the capture is read, so messages from its teardown
        // count too.
        QWidget root;
        VideoConverterGUI gui(&root, std::make_unique<FakeDialogs>(),
                              QStringLiteral(VC_ASSETS_DIR));
        Controls(&gui).mode_switch->click();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct BadTheme {
    const char* name;
    std::optional<std::string> content;  // nothing: no file at all
    // Text that the warning must contain; for a wrong key or colour it is the name of the role or
    // key at fault.
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of as raw
// bytes.
void PrintTo(const BadTheme& theme, std::ostream* out) {
    *out << theme.name;
}

class BadThemeTest : public testing::TestWithParam<BadTheme> {};

TEST_P(BadThemeTest, OpensWithTheBuiltInThemeAndOneConsoleLine) {
    const BadTheme& bad = GetParam();
    const vc::test::TempDir themes;
    // The "missing" case writes nothing, so the window gets a directory that exists but is empty.
    if (bad.content) {
        vc::test::write_file(themes / "custom_theme_dark.json", *bad.content);
    }

    testing::internal::CaptureStderr();
    QWidget root;
    VideoConverterGUI gui(&root, std::make_unique<FakeDialogs>(),
                          QString::fromStdString(themes.str()));
    const std::string console = testing::internal::GetCapturedStderr();
    root.show();

    const std::vector<std::string> lines = vc::test::lines_of(console);
    ASSERT_EQ(lines.size(), 1u) << console;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(lines[0].rfind("Warning: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(themes / "custom_theme_dark.json"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(bad.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(root.isVisible());
    EXPECT_TRUE(is_dark(window_colour(&gui)));
    EXPECT_EQ(background_of(Controls(&gui).filepath_label), gray25);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadThemeTest,
    testing::Values(BadTheme{"missing", std::nullopt, "no such file"},
                    BadTheme{"not_json", "{\"palette\": {", "not JSON"},
                    BadTheme{"not_an_object", "[1, 2]", "not a JSON object"},
                    BadTheme{"unknown_role", R"({"palette": {"Windw": "#000000"}})", "Windw"},
                    BadTheme{"bad_colour", R"({"palette": {"Window": "dark-ish"}})", "Window"},
                    BadTheme{"unknown_key", R"({"colours": {}})", "colours"}),
    [](const testing::TestParamInfo<BadTheme>& info) { return info.param.name; });

TEST(Themes, FileThatSetsSomeRolesKeepsTheRestBuiltIn) {
    const vc::test::TempDir themes;
    vc::test::write_file(themes / "partial.json",
                         R"({"palette": {"Window": "#102030"}, "path_label_background": "red"})");
    QString problem;
    const std::optional<Theme> theme =
        read_theme_file(QString::fromStdString(themes / "partial.json"), Appearance::dark, problem);
    ASSERT_TRUE(theme) << problem.toStdString();
    const Theme builtin = builtin_theme(Appearance::dark);
    EXPECT_EQ(theme->palette.color(QPalette::Window), QColor("#102030"));
    EXPECT_EQ(theme->palette.color(QPalette::Button), builtin.palette.color(QPalette::Button));
    EXPECT_EQ(theme->path_label_background, QColor(Qt::red));
}
