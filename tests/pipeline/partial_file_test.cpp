// Partial files and the sweep that removes what a killed run left: only files of exactly our
// pattern, only when no running copy holds their lock, never through a link.
#include "pipeline/base/partial_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "pipeline/base/text.h"
#include "pipeline/tools/unique_fd.h"
#include "support.h"

namespace vc {
namespace {

namespace fs = std::filesystem;

TEST(PartialFileName, OnlyOurPatternCounts) {
    const struct {
        const char* name;
        bool partial;
    } cases[] = {
        {".clip_DR_compatible.partial-Ab12Cd.mov", true},
        {".a.b.partial-000000.mkv", true},
        {".x.partial-zzzzzz.partial-AAAAAA.mov", true},
        {"clip.partial-Ab12Cd.mov", false},    // not hidden
        {"..partial-Ab12Cd.mov", false},       // no stem
        {".clip.partial-Ab12C.mov", false},    // five letters
        {".clip.partial-Ab12Cde.mov", false},  // seven
        {".clip.partial-Ab1-Cd.mov", false},   // not a letter or digit
        {".clip.partial-Ab12Cd", false},       // no extension
        {".clip.partial-Ab12Cd.", false},      // an empty one
        {".clip.partial-Ab12Cd.mov.bak", false},
        {".clip.mov", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_partial_file_name(c.name), c.partial) << c.name;
    }
}

TEST(PartialFile, IsHeldWhileItLivesAndGoesWithIt) {
    const test::TempDir dir;
    std::string path;
    {
        const PartialFile partial(dir / "clip_DR_compatible.mov");
        path = partial.path();
        EXPECT_TRUE(is_partial_file_name(fs::path(path).filename().string())) << path;
        const UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_FALSE(fs::exists(path));
}

// The hidden name is longer than the final one: a final name near the file system's limit still
// gets a partial file, within it, of our pattern and cut between characters.
TEST(PartialFile, ALongNameGivesAShortenedHiddenNameOfThePattern) {
    const test::TempDir dir;
    std::string cjk;
    for (int i = 0; i < 81; ++i) {
        cjk += "\xe6\x98\xa0";  // 映
    }
    for (const std::string& name :
         {cjk + "_DR.mov", std::string(251, 'a') + ".mov", cjk + "\xe9.mov"}) {
        SCOPED_TRACE(name);
        ASSERT_LE(name.size(), 255u);
        PartialFile partial(dir / name);
        const std::string hidden = fs::path(partial.path()).filename().string();
        EXPECT_LE(hidden.size(), 255u);
        EXPECT_GE(hidden.size(), 253u);
        EXPECT_TRUE(is_partial_file_name(hidden)) << hidden;
        EXPECT_TRUE(name.starts_with(hidden.substr(1, hidden.find(".partial-") - 1)));
        EXPECT_TRUE(hidden.ends_with(".mov"));
        EXPECT_TRUE(!is_valid_utf8(name) || is_valid_utf8(hidden));
        EXPECT_EQ(partial.move_to(dir / name), 0);
        EXPECT_TRUE(fs::is_regular_file(dir / name));
    }
}

// One directory with everything a sweep may meet: it removes the two abandoned files and nothing
// else, and says so in one line.
TEST(StalePartialFiles, OnlyAbandonedFilesOfOurPatternGo) {
    const test::TempDir dir;
    const std::string stale_a = dir / ".a_DR_compatible.partial-Ab12Cd.mov";
    const std::string stale_b = dir / ".b_DR_compatible.partial-Zz99Yy.mov";
    for (const auto& path : {stale_a, stale_b}) {
        test::write_file(path, "left by a killed run");
    }
    const PartialFile running(dir / "c_DR_compatible.mov");
    // Held through a descriptor of its own, as another process holds it.
    const std::string held = dir / ".d_DR_compatible.partial-Held00.mov";
    test::write_file(held, "another copy's");
    const UniqueFd holder(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    const std::string target = dir / "user.mov";
    test::write_file(target, "the user's");
    fs::create_symlink(target, dir / ".link.partial-Link00.mov");
    fs::create_directory(dir / ".folder.partial-Dir000.mov");
    ASSERT_EQ(::mkfifo((dir / ".pipe.partial-Fifo00.mov").c_str(), 0600), 0);
    for (const char* name : {"clip.partial-Ab12Cd.mov", ".clip.partial-Ab12C.mov", "notes.txt"}) {
        test::write_file(dir / name, "");
    }
    auto expected = vc::test::name_set_in(dir.str());
    expected.erase(".a_DR_compatible.partial-Ab12Cd.mov");
    expected.erase(".b_DR_compatible.partial-Zz99Yy.mov");

    std::size_t removed = 0;
    const auto console = test::capture_console(
        [&](Console& sink) { removed = remove_stale_partial_files(dir.str(), sink); });
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(console.out,
              "Removed 2 unfinished files left by an earlier run in '" + dir.str() + "'.\n");
    EXPECT_EQ(vc::test::name_set_in(dir.str()), expected);
    EXPECT_EQ(test::read_file(target), "the user's");

    // One file is named as one; a clean directory and a missing one say nothing.
    test::write_file(stale_a, "");
    EXPECT_EQ(test::capture_console([&](Console& sink) {
                  remove_stale_partial_files(dir.str(), sink);
              }).out,
              "Removed 1 unfinished file left by an earlier run in '" + dir.str() + "'.\n");
    EXPECT_EQ(test::capture_console([&](Console& sink) {
                  remove_stale_partial_files(dir.str(), sink);
              }).out,
              "");
    EXPECT_EQ(remove_stale_partial_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace vc
