// Reading folders all the way down: camera cards, side files, links, odd names and big trees.
// None of this runs a tool, so it is fast.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/sources/inputs.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vc::test::TempDir;

// Makes a file of one byte, and its folders: an empty one would be passed over as unreadable.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    vc::test::write_file(path.string(), "x");
}

// The files found, relative to `root`, in the order given.
std::vector<std::string> relative(const std::vector<std::string>& files, const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& file : files) {
        names.push_back(fs::path(file).lexically_relative(root).string());
    }
    return names;
}

TEST(FolderReading, CardLayoutsAreRecognisedAtTheTopOnly) {
    const struct {
        const char* folder;
        bool card;
    } cases[] = {{"DCIM/100CANON", true},      {"PRIVATE/M4ROOT/CLIP", true},
                 {"PRIVATE/AVCHD/BDMV", true}, {"AVCHD/BDMV", true},
                 {"PRIVATE/OTHER", false},     {"Videos/DCIM", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const TempDir top;
        fs::create_directories(top.path() / c.folder);
        EXPECT_EQ(vc::is_card_folder(top.str()), c.card);
    }
}

// What lies beside the clips on a card, and what a computer leaves there, is passed over; the
// clips come in natural order by their place in the tree.
TEST(FolderReading, ReadsTheWholeTreeWithoutSideFilesInNaturalOrder) {
    const TempDir top;
    for (const char* name :
         {"DCIM/100CANON/MVI_0010.MOV", "DCIM/100CANON/MVI_0002.MOV", "DCIM/100CANON/clip2.mp4",
          "DCIM/100CANON/clip10.mp4", "DCIM/100GOPRO/GX010002.MP4", "top.mkv",
          "PRIVATE/M4ROOT/CLIP/C0001.MP4", "PRIVATE/AVCHD/BDMV/STREAM/00001.MTS", "AUDIO/take1.WAV",
          "AUDIO/voice.opus",
          // Left out:
          "DCIM/100CANON/MVI_0010.THM", "DCIM/100GOPRO/GX010002.LRV", "DCIM/100GOPRO/GL010002.LRF",
          "PRIVATE/M4ROOT/CLIP/C0001M01.XML", "PRIVATE/M4ROOT/SUB/C0001S03.MP4",
          "PRIVATE/AVCHD/BDMV/CLIPINF/00001.CPI", "PRIVATE/AVCHD/BDMV/PLAYLIST/00000.MPL",
          "DCIM/100CANON/._MVI_0010.MOV", ".hidden.mp4", ".Trashes/501/old.mp4",
          ".Trash-1000/files/old.mp4", "System Volume Information/x.mp4", "$RECYCLE.BIN/y.mp4",
          ".Spotlight-V100/z.mp4", ".fseventsd/w.mp4", "notes.txt", "AUDIO/._take1.WAV"}) {
        touch(top.path() / name);
    }
    const vc::FolderTree tree = vc::video_files_under(top.str());
    EXPECT_EQ(tree.problems, std::vector<std::string>{});
    EXPECT_EQ(
        relative(tree.files, top.path()),
        (std::vector<std::string>{"AUDIO/take1.WAV", "AUDIO/voice.opus", "DCIM/100CANON/clip2.mp4",
                                  "DCIM/100CANON/clip10.mp4", "DCIM/100CANON/MVI_0002.MOV",
                                  "DCIM/100CANON/MVI_0010.MOV", "DCIM/100GOPRO/GX010002.MP4",
                                  "PRIVATE/AVCHD/BDMV/STREAM/00001.MTS",
                                  "PRIVATE/M4ROOT/CLIP/C0001.MP4", "top.mkv"}));
    EXPECT_EQ(vc::subfolder_of(tree.files[2], top.str()), "DCIM/100CANON");
    EXPECT_EQ(vc::subfolder_of(tree.files.back(), top.str()), "");
    // One level deep as before, hidden files included.
    EXPECT_EQ(relative(vc::videos_to_convert_in(top.str()).files, top.path()),
              (std::vector<std::string>{".hidden.mp4", "top.mkv"}));
}

// Links that loop, or lead out of the tree, are not followed; one inside it gives its files once.
// Names with a newline or in Latin-1 are files like any other.
TEST(FolderReading, LinksAndOddNamesGiveEachFileOnce) {
    const TempDir outside;
    touch(outside.path() / "elsewhere.mp4");
    const TempDir top;
    touch(top.path() / "a/clip.mp4");
    touch(top.path() / "a/new\nline.mp4");
    touch(top.path() / "a/caf\xe9.mp4");
    fs::create_directory_symlink("..", top.path() / "a/loop");
    fs::create_directory_symlink(top.path(), top.path() / "a/root");
    fs::create_directory_symlink(outside.path(), top.path() / "out");
    fs::create_symlink(outside.path() / "elsewhere.mp4", top.path() / "linked.mp4");
    fs::create_symlink(top.path() / "missing.mp4", top.path() / "dangling.mp4");
    fs::create_directory_symlink(top.path() / "a", top.path() / "b");

    const auto start = std::chrono::steady_clock::now();
    const vc::FolderTree tree = vc::video_files_under(top.str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "the links were followed round and round";
    EXPECT_EQ(tree.problems, std::vector<std::string>{});
    const auto names = relative(tree.files, top.path());
    ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
    // Reached through the folder or through its link "b", whichever came first.
    for (const std::string name : {"caf\xe9.mp4", "clip.mp4", "new\nline.mp4"}) {
        EXPECT_TRUE(std::count(names.begin(), names.end(), "a/" + name) +
                        std::count(names.begin(), names.end(), "b/" + name) ==
                    1)
            << name;
    }
}

// The reader as an unprivileged user, so that a folder without rights stops it even when the
// tests run as root. Returns the problems, or nothing when the user cannot be taken on.
std::optional<std::vector<std::string>> problems_as_nobody(const std::string& top) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        std::string text;
        for (const auto& problem : vc::video_files_under(top).problems) {
            text += problem + '\n';
        }
        const bool written =
            ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return vc::test::lines_of(text);
}

TEST(FolderReading, AnUnreadableFolderIsNamedAndTheRestIsRead) {
    const TempDir top;
    touch(top.path() / "locked/inside.mp4");
    touch(top.path() / "open/clip.mp4");
    fs::permissions(top.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::permissions(top.path() / "open", fs::perms::all);
    fs::permissions(top.path() / "locked", fs::perms::none);
    const auto problems = problems_as_nobody(top.str());
    if (!problems) {
        GTEST_SKIP() << "no unprivileged user to read the folder as";
    }
    ASSERT_EQ(problems->size(), 1u) << testing::PrintToString(*problems);
    EXPECT_TRUE((*problems)[0].starts_with("Cannot read the folder '" + top.str() + "/locked': "))
        << (*problems)[0];
    fs::permissions(top.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(vc::video_files_under(top.str()).files.size(), 2u);
}

// How fast a card is read is folder_read_bench's figure; here it only must not hang.
TEST(FolderReading, TenThousandFilesAreReadWithoutAHang) {
    const TempDir top;
    fs::create_directories(top.path() / "DCIM/100CANON");
    for (int i = 0; i < 10000; ++i) {
        const int fd = ::open((top.path() / "DCIM/100CANON" /
                               ("MVI_" + std::to_string(i) + (i % 2 ? ".MOV" : ".THM")))
                                  .c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    const vc::FolderVideos found = vc::videos_to_convert_under(top.str());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));
    ASSERT_EQ(found.files.size(), 5000u);
    EXPECT_EQ(fs::path(found.files[0]).filename(), "MVI_1.MOV");
    EXPECT_EQ(fs::path(found.files[1]).filename(), "MVI_3.MOV");
    EXPECT_EQ(fs::path(found.files.back()).filename(), "MVI_9999.MOV");
}

}  // namespace
