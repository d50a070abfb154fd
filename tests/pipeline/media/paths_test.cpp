/*
 * Tests how the program names and finds its files, and the small helpers around its tools. Output
 * names are checked from the plain rule, through names too long for the file system, to the
 * counter that avoids anything already standing. The rest covers names made from titles, paths
 * handed to tools, the reading of a duration, settings from the environment and the two console
 * streams. Tests that touch the disk work in a temporary folder, and the settings tests change the
 * environment of the whole process, so they put it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/base/console.h"
#include "pipeline/base/naming.h"
#include "pipeline/base/text.h"
#include "pipeline/media/probe.h"
#include "support.h"

namespace vc {
namespace {

// One row of the table below: the two arguments and the exact path they must give.
struct OutputPathCase {
    std::string input;
    std::string output_dir;
    std::string expected;

    // googletest finds this by the argument's type and uses it to show the parameter. Without it a
    // failing case would be shown as raw bytes.
    friend void PrintTo(const OutputPathCase& c, std::ostream* os) {
        *os << "'" << c.input << "' into '" << c.output_dir << "'";
    }
};

// Carries the table cases, which run under the suite name "Cases/GenerateOutputPath". The plain
// tests further down share only the second part of that name and need no fixture.
class GenerateOutputPath : public testing::TestWithParam<OutputPathCase> {};

TEST_P(GenerateOutputPath, NamesTheOutputAfterItsInput) {
    const auto& c = GetParam();
    EXPECT_EQ(generate_output_path(c.input, c.output_dir), c.expected);
}

// The output folder is kept as written, but compared with the source's folder after resolving:
// "/exports/../videos" is "/videos", so clip.mp4 gets "recoded_" there, while "/Videos" is another
// folder. Only the last extension goes, so archive.tar.gz becomes archive.tar. Dots that begin a
// name are no extension, hence .clip stays whole, and a dot in a folder's name doesn't count.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateOutputPath,
    testing::Values(
        OutputPathCase{"/videos/clip.mp4", "/exports", "/exports/clip_DR_compatible.mov"},
        OutputPathCase{"/videos/clip.mp4", "/videos/", "/videos/recoded_clip_DR_compatible.mov"},
        OutputPathCase{"/videos/clip.mp4", "/videos//./",
                       "/videos//./recoded_clip_DR_compatible.mov"},
        OutputPathCase{"/videos/clip.mp4", "/exports/../videos",
                       "/exports/../videos/recoded_clip_DR_compatible.mov"},
        OutputPathCase{"/Videos/clip.mp4", "/videos", "/videos/clip_DR_compatible.mov"},
        OutputPathCase{"/videos/archive.tar.gz", "/x", "/x/archive.tar_DR_compatible.mov"},
        OutputPathCase{"/videos/.clip", "/x", "/x/.clip_DR_compatible.mov"},
        OutputPathCase{"/videos/..clip", "/x", "/x/..clip_DR_compatible.mov"},
        OutputPathCase{"/videos/..clip.mp4", "/x", "/x/..clip_DR_compatible.mov"},
        OutputPathCase{"/videos/name.", "/x", "/x/name_DR_compatible.mov"},
        OutputPathCase{"/videos/no_extension", "/x", "/x/no_extension_DR_compatible.mov"},
        OutputPathCase{"/my.videos/clip", "/x", "/x/clip_DR_compatible.mov"},
        OutputPathCase{"/clip.mp4", "/", "/recoded_clip_DR_compatible.mov"},
        // Relative forms resolve against the working directory.
        OutputPathCase{"clip.mp4", "", "recoded_clip_DR_compatible.mov"},
        OutputPathCase{"clip.mp4", ".", "./recoded_clip_DR_compatible.mov"},
        OutputPathCase{"./clip.mp4", "", "recoded_clip_DR_compatible.mov"},
        OutputPathCase{"in/clip.mp4", "out", "out/clip_DR_compatible.mov"},
        OutputPathCase{"in/clip.mp4", "in/sub/..", "in/sub/../recoded_clip_DR_compatible.mov"},
        OutputPathCase{"clip.mp4", "out/", "out/clip_DR_compatible.mov"}));

TEST(GenerateOutputPath, AbsoluteAndRelativeFormsOfOneDirectoryMatch) {
    test::ScopedWorkingDir cwd;
    const std::string here = std::filesystem::current_path().string();
    // The source is relative and the folder absolute, then the other way round. Both must be seen
    // as one folder, and so get the prefix.
    EXPECT_EQ(generate_output_path("clip.mp4", here), here + "/recoded_clip_DR_compatible.mov");
    EXPECT_EQ(generate_output_path(here + "/clip.mp4", "."), "./recoded_clip_DR_compatible.mov");
    // The prefix "P-" is given but doesn't show, since /y is not the source's folder. Suffix and
    // container replace the defaults.
    EXPECT_EQ(generate_output_path("a.mp4", "/y", "-S", "P-", ".mxf"), "/y/a-S.mxf");
}

// A source name the file system takes gives an output name it takes too, with room for a counter:
// the source's part gives way, never cutting a character, and the output is still one by name.
TEST(GenerateOutputPath, ALongNameIsShortenedToFitWithItsCounter) {
    const test::TempDir dir;
    std::string cjk;
    // 82 characters of 3 bytes make 246, and 250 with ".mp4", which fits a limit of 255. The
    // output's "_DR_compatible.mov" adds 18 instead of 4, giving 264, so the stem must be cut.
    for (int i = 0; i < 82; ++i) {
        cjk += "\xe6\x98\xa0";  // 映
    }
    const struct {
        std::string stem;
        std::string output_dir;  // "" for the source's own folder ("recoded_")
        std::string suffix;
        std::string container;
    } cases[] = {
        {cjk, dir.str() + "/out", "_DR_compatible", ".mov"},
        {cjk, "", "_DR_compatible", ".mov"},
        {cjk, dir.str() + "/not/made/yet", "_upload", ".mp4"},
        {std::string(251, 'a'), dir.str() + "/out", "_DR_compatible", ".mov"},
        {"caf\xe9" + std::string(240, 'b'), "", "_DR_compatible", ".mov"},
    };
    // Only "out" is made. The "not/made/yet" case shows that a name can be worked out for a folder
    // that doesn't exist yet.
    std::filesystem::create_directory(dir.path() / "out");
    for (const auto& c : cases) {
        const std::string source = dir / (c.stem + ".mp4");
        const std::string output_dir = c.output_dir.empty() ? dir.str() : c.output_dir;
        const std::string output =
            generate_output_path(source, output_dir, c.suffix, "recoded_", c.container);
        const std::string name = std::filesystem::path(output).filename().string();
        SCOPED_TRACE(name);
        // The limit is in bytes, not characters, and a counter added later must still fit under
        // it.
        EXPECT_LE(name.size() + COUNTER_ROOM, 255u);
        // Keeps the cut from taking more than it must. Whole characters of 3 bytes can leave up to
        // 2 bytes unused, so an exact 255 can't be asked for.
        EXPECT_GT(name.size() + COUNTER_ROOM, 250u);  // no more than a character short
        EXPECT_EQ(name.starts_with("recoded_"), c.output_dir.empty());
        EXPECT_TRUE(is_named_as_output(name, c.suffix, c.container));
        // Takes off the 8 bytes of "recoded_" where present, and the suffix and container, leaving
        // the part that came from the source.
        const std::string kept = name.substr(
            c.output_dir.empty() ? 8 : 0,
            name.size() - c.suffix.size() - c.container.size() - (c.output_dir.empty() ? 8 : 0));
        EXPECT_TRUE(c.stem.starts_with(kept));
        // A cut inside a character would turn a valid stem into an invalid name. The Latin-1 stem
        // is invalid from the start, and stays so because its odd byte is near the front.
        EXPECT_EQ(is_valid_utf8(kept), is_valid_utf8(c.stem));
    }
}

// A tool writing at a link, even a broken one, would write where it points: so nothing that
// stands at a name, whatever it is, leaves the name free.
TEST(FirstFreePath, AnythingStandingTakesTheName) {
    namespace fs = std::filesystem;
    // `make` puts something at the wanted name before the search; it gets the full path of
    // clip.mov.
    struct Case {
        std::string what;
        std::function<void(const std::string& base)> make;
        std::string expected;  // after "clip"
    };
    const auto file = [](const std::string& path) { test::write_file(path, ""); };
    // The link cases matter because an ordinary existence check follows links: it calls a broken
    // link absent, and a link to itself ends in an error.
    const std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, ".mov"},
        {"a file", file, "_1.mov"},
        {"a directory", [](const std::string& base) { fs::create_directory(base); }, "_1.mov"},
        {"a broken link", [](const std::string& base) { fs::create_symlink("missing.mov", base); },
         "_1.mov"},
        {"a link to itself", [](const std::string& base) { fs::create_symlink(base, base); },
         "_1.mov"},
        {"a broken link, then a file",
         [&](const std::string& base) {
             fs::create_symlink("missing.mov", base);
             // Takes clip_1.mov as well, so the search has to go on to 2 rather than stop after
             // one try.
             file(split_extension(base).first + "_1.mov");
         },
         "_2.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so nothing left by an earlier one takes a name.
        const test::TempDir dir;
        const std::string base = dir / "clip.mov";
        c.make(base);
        EXPECT_EQ(first_free_path(base), dir / ("clip" + c.expected));
    }
}

// A web video's title as one file's name that no listing hides and no tool takes for an option.
TEST(FileNameFromTitle, KeepsTheTitleAsOneVisibleName) {
    std::string accents;
    // 200 characters of 2 bytes make 400. The limit of 255 would split the 128th, so 127
    // characters, 254 bytes, remain.
    for (int i = 0; i < 200; ++i) {
        accents += "é";
    }
    // A slash becomes "_", control characters vanish, and dots, dashes and spaces at the front go,
    // as do dots and spaces at the end. The end is trimmed after the cut as well: 10 bytes of
    // "aaaaaaaaa bbb" end in a space, which goes too, leaving 9. The control character literal is
    // split because "\x01b" would be read as one escape.
    const struct {
        std::string title;
        std::size_t max_bytes;
        std::string name;
    } cases[] = {
        {"Day 1/2: the lake", 255, "Day 1_2: the lake"},
        {"..hidden", 255, "hidden"},
        {"-rf --all", 255, "rf --all"},
        {"a\x01"
         "b\tc\x7f"
         "\nd",
         255, "abcd"},
        {"the end. . ", 255, "the end"},
        {" .- ", 255, ""},
        {"", 255, ""},
        {accents, 255, accents.substr(0, 254)},
        {"aaaaaaaaa bbb", 10, "aaaaaaaaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(file_name_from_title(c.title, c.max_bytes), c.name);
    }
}

// The added "./" names the same file, but no longer begins with a dash or with something like a
// protocol.
TEST(AsToolPath, OnlyARelativePathThatLooksLikeAnOptionOrAProtocolChanges) {
    EXPECT_EQ(as_tool_path("-clip.mp4"), "./-clip.mp4");
    EXPECT_EQ(as_tool_path("-dir/clip.mp4"), "./-dir/clip.mp4");
    EXPECT_EQ(as_tool_path("clip.mp4"), "clip.mp4");
    EXPECT_EQ(as_tool_path("/a/-clip.mp4"), "/a/-clip.mp4");
    EXPECT_EQ(as_tool_path("concat:a.mp4|b.mp4"), "./concat:a.mp4|b.mp4");
    // A slash before the colon already rules out a protocol, so this path stays as it is.
    EXPECT_EQ(as_tool_path("dir/a:b.mp4"), "dir/a:b.mp4");
    EXPECT_EQ(as_tool_path("/media/a:b.mp4"), "/media/a:b.mp4");
}

TEST(ParseDuration, ReadsOneNumber) {
    EXPECT_EQ(parse_duration("12.5\n"), 12.5);
    EXPECT_EQ(parse_duration("  3 \n"), 3.0);
    // Zero is a duration that was read, distinct from no value at all.
    EXPECT_EQ(parse_duration("0.000000\n"), 0.0);
    // The whole text must be one finite number: a unit, a second line, "nan" and "inf" are all
    // refused. PrintToString shows the newlines as escapes in a failure.
    for (const std::string bad : {"", "\n", "N/A\n", "12.5 s", "nan", "inf", "1\n2\n"}) {
        EXPECT_FALSE(parse_duration(bad)) << testing::PrintToString(bad);
    }
}

TEST(Settings, EnvironmentOverridesOnlyWhenSet) {
    ::unsetenv("VC_TEST_SETTING");
    EXPECT_EQ(config::setting_from_environment("VC_TEST_SETTING", "ffmpeg"), "ffmpeg");
    ::setenv("VC_TEST_SETTING", "/opt/ff/ffmpeg", 1);
    EXPECT_EQ(config::setting_from_environment("VC_TEST_SETTING", "ffmpeg"), "/opt/ff/ffmpeg");
    ::setenv("VC_TEST_SETTING", "", 1);
    EXPECT_EQ(config::setting_from_environment("VC_TEST_SETTING", "ffmpeg"), "");
    ::unsetenv("VC_TEST_SETTING");
    // The test runner clears both variables for this suite.
    EXPECT_EQ(config::FFMPEG_PATH, "ffmpeg");
    EXPECT_EQ(config::FFPROBE_PATH, "ffprobe");
}

TEST(Settings, ToolPathsAreReadWhenUsed) {
    {
        // Sets the variable for this block only; the check after the block relies on its being put
        // back.
        const test::ScopedEnvironment ffprobe("FFPROBE_PATH", "/opt/ff/ffprobe");
        // The setting turns into text here, at the moment of use. A value fixed at program start
        // would still be "ffprobe".
        const std::vector<std::string> command = {config::FFPROBE_PATH, "-version"};
        EXPECT_EQ(command[0], "/opt/ff/ffprobe");
        EXPECT_EQ("'" + config::FFPROBE_PATH + "'", "'/opt/ff/ffprobe'");
    }
    EXPECT_EQ(config::FFPROBE_PATH, "ffprobe");
}

TEST(StandardConsole, InfoGoesToStandardOutputWarningsAndErrorsToStandardError) {
    const auto streams = test::capture_standard_streams([] {
        standard_console().info("Analyzing input file: a.mp4");
        standard_console().warning("Warning: two\nlines");
        standard_console().error("Error: three");
    });
    EXPECT_EQ(streams.out, "Analyzing input file: a.mp4\n");
    // Warnings and errors share one stream in the order of the calls. Each message gets a single
    // newline at its end, and one inside the text is kept.
    EXPECT_EQ(streams.err, "Warning: two\nlines\nError: three\n");
}

}  // namespace
}  // namespace vc
