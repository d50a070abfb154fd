// A camera card mounted while the window is open is offered above the list, and the offer goes
// when the card does. The card is a folder of the test bind-mounted in place (the tests run as
// root); where mounting is refused, the test says so and skips.
#include <sys/mount.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gui/mount_watcher.h"
#include "gui_fixture.h"
#include "pipeline/convert/output_check.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// A bind mount that is undone when the object goes, whatever the test did.
class BindMount {
  public:
    // Does not throw when mounting fails: error() then holds the reason, and the test has to look
    // at it before relying on the mount. An empty error means mounted.
    BindMount(const std::string& from, const std::string& at) : at_(at) {
        if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~BindMount() { unmount(); }
    const std::string& error() const { return error_; }
    // May be called twice, by the test and again by the destructor; the flag makes the second call
    // do nothing. After a failed mount nothing is detached, as the path was never ours. MNT_DETACH
    // takes the mount out of the tree at once, even if the window still has a file open on it.
    void unmount() {
        if (error_.empty() && !unmounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
            unmounted_ = true;
        }
    }

  private:
    std::string at_;
    std::string error_;
    bool unmounted_ = false;
};

TEST(MountInfo, MountPointsAreTheFifthFieldWithEscapesUndone) {
    // In the second line the fourth field, "/", is the root within the mounted filesystem, and the
    // fifth is the mount point. Spaces separate the fields, so one inside a path is written as
    // octal 040, which is 32, the space character.
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "36 22 8:17 / /media/me/EOS\\040DIGITAL rw,nosuid shared:2 - vfat /dev/sdb1 rw\n";
    EXPECT_EQ(mount_points_in(mountinfo), (std::vector<std::string>{"/", "/media/me/EOS DIGITAL"}));
}

TEST_F(WindowTest, AMountedCardIsOfferedAndGoesWithIt) {
    const vc::test::TempDir dir;
    const fs::path card = dir.path() / "card";
    fs::create_directories(card / "DCIM/100CANON");
    fs::create_directories(card / "PRIVATE/M4ROOT/CLIP");
    vc::test::write_file((card / "DCIM/100CANON/MVI_0001.MP4").string(), std::string(600, 'a'));
    vc::test::write_file((card / "DCIM/100CANON/MVI_0002.MOV").string(), std::string(400, 'b'));
    // Neither a clip nor part of the offered size.
    vc::test::write_file((card / "DCIM/100CANON/MVI_0001.THM").string(), "thumbnail");
    vc::test::write_file((card / "PRIVATE/M4ROOT/CLIP/C0001.MP4").string(), "c");
    // One recording in two chapters, whose formats match: one clip.
    fs::create_directories(card / "DCIM/100GOPRO");
    // Starts with the three plain files, 1001 bytes. The two chapters add their real sizes below:
    // they count as one clip, but both take up space.
    std::uintmax_t bytes = 600 + 400 + 1;
    for (const char* chapter : {"DCIM/100GOPRO/GX010042.MP4", "DCIM/100GOPRO/GX020042.MP4"}) {
        // These have to be real media, unlike the letter-filled files above, because chapters are
        // joined by comparing their formats.
        vc::test::make_clip((card / chapter).string(), {.audio = false});
        bytes += fs::file_size(card / chapter);
    }
    // The offer takes its name from the last part of the mount point, not from the folder behind
    // it.
    const fs::path mount_point = dir.path() / "EOS_DIGITAL";
    fs::create_directory(mount_point);
    show();

    // Mounted after show(), so the window has to notice a card arriving. Declared after dir, so
    // the mount is undone before the temporary directory is removed.
    BindMount mounted(card.string(), mount_point.string());
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "cannot bind-mount here: " << mounted.error();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->card_offer->isVisible(); }, 60000))
        << "the card was not offered within a minute";
    // Four clips from five video files: the two MVI files, C0001 and the chapter pair.
    EXPECT_EQ(ui->card_offer->text(),
              QString::fromStdString("EOS_DIGITAL: 4 clips · " + vc::human_size(bytes)));
    EXPECT_TRUE(ui->card_add_button->isVisible());

    ui->card_add_button->click();
    // Checked without waiting, so the click itself has to add the files.
    EXPECT_EQ(ui->filepath_label->text(), "4 files selected");
    // The paths run through the mount point and are sorted, and the recording in chapters appears
    // once, under its first chapter.
    EXPECT_EQ(ui->filepath_label->toolTip(),
              QString::fromStdString((mount_point / "DCIM/100CANON/MVI_0001.MP4").string() + "\n" +
                                     (mount_point / "DCIM/100CANON/MVI_0002.MOV").string() + "\n" +
                                     (mount_point / "DCIM/100GOPRO/GX010042.MP4").string() + "\n" +
                                     (mount_point / "PRIVATE/M4ROOT/CLIP/C0001.MP4").string()));

    // The files added from the card are still in the list at this point; only the offer has to go.
    mounted.unmount();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ui->card_offer->isVisible(); }, 60000))
        << "the offer stayed a minute after the card went";
    EXPECT_FALSE(ui->card_add_button->isVisible());
}

// A filesystem without a camera's layout is not offered.
TEST_F(WindowTest, AMountWithoutACardLayoutIsNotOffered) {
    const vc::test::TempDir dir;
    const fs::path disk = dir.path() / "disk";
    fs::create_directories(disk / "videos");
    vc::test::write_file((disk / "videos/a.mp4").string(), "a");
    const fs::path mount_point = dir.path() / "BACKUP";
    fs::create_directory(mount_point);
    show();
    // Set up before the mount so the signal cannot be missed. Without it the test could pass
    // merely because the window had not looked at the mount yet.
    QSignalSpy read(gui.get(), &VideoConverterGUI::mount_read);
    BindMount mounted(disk.string(), mount_point.string());
    if (!mounted.error().empty()) {
        GTEST_SKIP() << "cannot bind-mount here: " << mounted.error();
    }
    const QString point = QString::fromStdString(mount_point.string());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Other mounts on the machine may be reported too, so the signal counts only when its
            // first argument is this mount point.
            return std::any_of(read.begin(), read.end(),
                               [&](const QList<QVariant>& args) { return args[0] == point; });
        },
        60000))
        << "the mount was not read within a minute";
    EXPECT_FALSE(ui->card_offer->isVisible());
}

}  // namespace
