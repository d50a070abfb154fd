// What a conversion promises about its output: the file appears under its final name only when it
// is complete, it never replaces anything, and no encoder is left behind. Real ffmpeg throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pipeline/converter.h"
#include "support.h"

// Runs whole conversions, disturbs each at a chosen moment and then looks at what the output
// directory holds. The on_encode_start hook gives two tests their moment: one kills the encoder
// from a second thread, the other writes a file at the name the output would get. The third test
// starts a separate program, because there the converting process itself is killed, and checks
// that its ffmpeg ends too. The two tests that kill share one long input, made on first use.
extern char** environ;

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::capture_console;
using test::probe_field;

// A minute of full HD, which keeps the encoder busy for far longer than any test waits; made
// once, by repeating one second.
const std::string& long_clip() {
    // Both statics are set up on the first call and kept until the program ends. The directory
    // must come first, since the lambda that fills path writes into it.
    static const test::TempDir dir;
    static const std::string path = [] {
        const std::string second = dir / "second.mp4";
        test::make_clip(second, {.width = 1920,
                                 .height = 1080,
                                 .seconds = 1,
                                 .rate = 25,
                                 .audio = false,
                                 .extra = {"-preset", "ultrafast"}});
        const std::string minute = dir / "long.mp4";
        test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "59", "-i", second,
                        "-c", "copy", minute});
        return minute;
    }();
    return path;
}

// The ffmpeg that `parent` runs, once it has started (0 when none does within 10 s).
pid_t encoder_of(pid_t parent) {
    // A thousand rounds of 10 ms make the 10 s. Matching on the name passes over a child that is
    // still a fork of the parent and has not yet become ffmpeg.
    for (int i = 0; i < 1000; ++i) {
        for (const auto& [pid, name] : test::child_processes(parent)) {
            if (name == "ffmpeg") {
                return pid;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so only a sorted list can be compared. Hidden files are
    // listed too, so a partial file left behind would show.
    std::sort(names.begin(), names.end());
    return names;
}

class Output : public testing::Test {
  protected:
    void SetUp() override { fs::create_directory(out_); }
    test::ScopedWorkingDir cwd_;
    // Built from cwd_, so it must stay declared after it.
    std::string out_ = cwd_.dir() / "out";
};

TEST_F(Output, AnEncoderThatDiesLeavesNothingBehind) {
    ConvertOptions options;
    std::jthread killer;
    options.on_encode_start = [&](std::optional<double>) {
        // encoder_of may wait up to 10 s for ffmpeg to appear, so it runs on a thread of its own
        // and the hook returns at once. The jthread is joined when the test ends.
        killer = std::jthread([] {
            const pid_t encoder = encoder_of(::getpid());
            std::this_thread::sleep_for(300ms);
            ::kill(encoder, SIGKILL);
        });
    };
    Result<ConvertedFile> converted = Failure{};
    capture_console([&] { converted = convert_video(long_clip(), out_, options); });
    EXPECT_FALSE(converted);
    EXPECT_NE(converted.reason().find("killed by signal 9"), std::string::npos)
        << converted.reason();
    EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

TEST_F(Output, AFileAppearingAtTheChosenNameIsKept) {
    const std::string input = cwd_.dir() / "clip.mp4";
    test::make_clip(input);
    ConvertOptions options;
    // The file is absent when the conversion starts and appears only as encoding begins, so a look
    // at the directory beforehand cannot find it. The finished output still has to go on to _1.
    options.on_encode_start = [&](std::optional<double>) {
        test::write_file(out_ + "/clip_DR_compatible.mov", "the user's file");
    };
    Result<ConvertedFile> converted = Failure{};
    const auto console = capture_console([&] { converted = convert_video(input, out_, options); });
    ASSERT_TRUE(converted) << converted.reason();
    EXPECT_EQ(converted->path, out_ + "/clip_DR_compatible_1.mov");
    EXPECT_EQ(test::read_file(out_ + "/clip_DR_compatible.mov"), "the user's file");
    EXPECT_EQ(probe_field(converted->path, "v:0", "codec_name"), "dnxhd");
    EXPECT_EQ(names_in(out_),
              (std::vector<std::string>{"clip_DR_compatible.mov", "clip_DR_compatible_1.mov"}));
    EXPECT_NE(console.err.find("Warning: Output file '" + out_ +
                               "/clip_DR_compatible.mov' already exists. Trying '" + out_ +
                               "/clip_DR_compatible_1.mov'."),
              std::string::npos)
        << console.err;
}

TEST_F(Output, NoEncoderOutlivesAKilledProgram) {
    const std::string user = VC_TOOL_USER;
    const std::string input = long_clip();
    char* const argv[] = {const_cast<char*>(user.c_str()), const_cast<char*>("convert"),
                          const_cast<char*>(input.c_str()), const_cast<char*>(out_.c_str()),
                          nullptr};
    // Its console would only clutter the test's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t program = 0;
    ASSERT_EQ(::posix_spawn(&program, argv[0], &quiet, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    // Looked up while the program lives: once it is killed, its ffmpeg gets another parent and can
    // no longer be found as its child.
    const pid_t encoder = encoder_of(program);
    ASSERT_GT(encoder, 0);

    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    EXPECT_TRUE(test::process_ends_within(encoder, 3));
    EXPECT_FALSE(fs::exists(out_ + "/long_DR_compatible.mov"));
}

}  // namespace
}  // namespace vc
