// Partial files and the sweep that removes what a killed run left: only files of exactly our
// pattern, only when no running copy holds their lock, never through a link.
#include "pipeline/base/partial_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/base/text.h"
#include "pipeline/base/unique_fd.h"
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

// A tree as killed runs leave it: files in a card's subfolders and in Proxy folders go, each folder
// named once; a held file, a file under a linked folder, a folder reached through a link and a
// hidden folder stay.
TEST(StalePartialFiles, TheWholeTreeIsSweptWithoutFollowingLinks) {
    const test::TempDir top;
    const test::TempDir elsewhere;
    const std::string out = top / "out";
    const std::vector<std::string> stale = {
        out + "/.a.partial-Aa0000.mov",
        out + "/Proxy/.a.partial-Bb1111.mov",
        out + "/DCIM/100CANON/.MVI_0001.partial-Cc2222.mov",
        out + "/DCIM/100CANON/.MVI_0002.partial-Dd3333.mov",
        out + "/DCIM/100CANON/Proxy/.MVI_0001.partial-Ee4444.mov",
    };
    // Hidden folders are never written into below the output folder, and are not walked.
    const std::string in_hidden = out + "/.cache/.b.partial-Ff5555.mov";
    fs::create_directories(fs::path(in_hidden).parent_path());
    test::write_file(in_hidden, "not the program's");
    for (const auto& path : stale) {
        fs::create_directories(fs::path(path).parent_path());
        test::write_file(path, "left by a killed run");
    }
    const PartialFile held(out + "/DCIM/100CANON/MVI_0003.mov");
    const std::string outside = elsewhere / ".c.partial-Gg6666.mov";
    test::write_file(outside, "not under the tree");
    fs::create_directory_symlink(elsewhere.path(), out + "/DCIM/linked");

    std::size_t removed = 0;
    const auto console = test::capture_console(
        [&](Console& sink) { removed = remove_stale_partial_files_under(out, sink); });
    EXPECT_EQ(removed, stale.size());
    for (const auto& path : stale) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::exists(held.path()));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(in_hidden));
    const auto lines = test::lines_of(console.out);
    EXPECT_EQ(
        std::set<std::string>(lines.begin(), lines.end()),
        (std::set<std::string>{
            "Removed 1 unfinished file left by an earlier run in '" + out + "'.",
            "Removed 1 unfinished file left by an earlier run in '" + out + "/Proxy'.",
            "Removed 2 unfinished files left by an earlier run in '" + out + "/DCIM/100CANON'.",
            "Removed 1 unfinished file left by an earlier run in '" + out +
                "/DCIM/100CANON/Proxy'.",
        }))
        << console.out;

    // The folder the user names may itself be a link; a stop before the walk removes nothing.
    test::write_file(out + "/Proxy/.a.partial-Hh7777.mov", "");
    fs::create_directory_symlink(out, top / "named");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(remove_stale_partial_files_under(top / "named", standard_console(), stop.get_token()),
              0u);
    EXPECT_EQ(
        test::capture_console([&](Console& sink) {
            remove_stale_partial_files_under(top / "named", sink);
        }).out,
        "Removed 1 unfinished file left by an earlier run in '" + top / "named" + "/Proxy'.\n");
    EXPECT_EQ(remove_stale_partial_files_under(top / "missing"), 0u);
}

}  // namespace
}  // namespace vc
