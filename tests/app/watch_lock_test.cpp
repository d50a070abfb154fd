// The lock of video-converter-cli --watch: one watch per tree of folders for every user, kept in
// a file of the folder every user shares that goes with its watcher.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "watch_fixture.h"

namespace watch_test {
namespace {

// One watch per tree of folders, whoever starts it with whatever runtime folder: the same folder,
// one inside a watched one and one around a watched one are refused (status 2), naming the other
// folder and its process. The lock of a killed watcher holds nothing back, and the next watcher
// of its folder takes it over; no lock file is left once the watchers have ended.
TEST_F(WatchTest, OneWatchPerTreeOfFoldersWhateverTheRuntimeFolder) {
    const std::string sub = watched_ + "/sub";
    fs::create_directories(sub);
    const TempDir other_runtime;
    auto refused = [&](const std::string& folder, const TempDir& runtime, const std::string& said) {
        Watcher second({"-o", out_, folder}, dir_.str(), tmp_, runtime);
        const auto finished = second.wait_for(30s);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->status, 2) << finished->err;
        EXPECT_NE(finished->err.find(said), std::string::npos) << finished->err;
    };
    auto watching = [&](const std::string& folder) {
        auto watcher = std::make_unique<Watcher>(std::vector<std::string>{"-o", out_, folder},
                                                 dir_.str(), tmp_, runtime_);
        EXPECT_TRUE(watcher->wait_for_err("Watching '" + folder + "'"));
        return watcher;
    };
    {
        const auto outer = watching(watched_);
        const std::string by = "process " + std::to_string(outer->pid());
        refused(watched_, other_runtime, "'" + watched_ + "' is already watched by " + by);
        refused(sub, other_runtime, "'" + sub + "' lies inside '" + watched_ + "', which " + by);
        outer->stop();
    }
    {
        const auto inner = watching(sub);
        refused(watched_, other_runtime,
                "'" + watched_ + "' holds '" + sub + "', which process " +
                    std::to_string(inner->pid()) + " (video-converter) watches already");
        inner->stop(SIGKILL);
    }
    const std::string sub_lock = lock_of(sub);
    ASSERT_TRUE(fs::is_regular_file(sub_lock));
    watching(watched_)->stop();
    {
        const auto again = watching(sub);
        EXPECT_EQ(vc::test::lines_of(vc::test::read_file(sub_lock)),
                  (std::vector<std::string>{std::to_string(again->pid()), sub}));
        again->stop();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sub_lock)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_of(watched_))));
    EXPECT_EQ(vc::test::files_under(runtime_.str()), std::set<std::string>{});
    EXPECT_EQ(vc::test::files_under(other_runtime.str()), std::set<std::string>{});
}

// A link someone put at the name of the folder's lock is never followed: the watch refuses to
// start, and what the link points at is neither made nor written.
TEST_F(WatchTest, ALinkAtTheLocksNameIsRefused) {
    const std::string lock = lock_of(watched_);
    for (const bool points_at_a_file : {false, true}) {
        SCOPED_TRACE(points_at_a_file ? "to a file" : "to nothing");
        const std::string target = dir_ / "target";
        if (points_at_a_file) {
            vc::test::write_file(target, "the user's own");
        }
        fs::create_symlink(target, lock);
        Watcher watcher({"-o", out_, watched_}, dir_.str(), tmp_, runtime_);
        const auto finished = watcher.wait_for(30s);
        fs::remove(lock);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->status, 1);
        EXPECT_NE(
            finished->err.find("'" + lock + "': it is a symbolic link, which is never followed"),
            std::string::npos)
            << finished->err;
        if (points_at_a_file) {
            EXPECT_EQ(vc::test::read_file(target), "the user's own");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
    }
}

}  // namespace
}  // namespace watch_test
