// Sources that are hard to name or cannot be read, through the built video-converter-cli: what
// is not a file is refused before a tool starts, any name the file system takes converts, and
// people's lines and scripts' lines each get the name whole.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "pipeline/base/unique_fd.h"
#include "support.h"

namespace {

using namespace cli_test;

// base64 back to bytes, as a script reads the "…_bytes" fields.
std::string from_base64(const std::string& text) {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const auto at = digits.find(c);
        if (at == std::string::npos) {
            ADD_FAILURE() << "not base64: " << text;
            return {};
        }
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

// The path a --json field names: its exact bytes where its text could not carry them.
std::string path_in(const json& line, const std::string& field) {
    const std::string bytes = field + "_bytes";
    return line.contains(bytes) ? from_base64(line[bytes]) : line[field].get<std::string>();
}

void make_socket(const std::string& path) {
    const vc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// Each source by itself beside its output ("recoded_…") with a proxy, so that every name the
// program makes from it is made.
TEST_F(CliTest, BadNamesAndInputsAreRefusedAtOnceOrConverted) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        // The end of the reason, after the quoted path; "" for a source that converts.
        std::string reason;
        // The name as people's lines show it.
        std::string shown;
    };
    const auto clip = [](const std::string& path) { vc::test::make_clip(path); };
    // 250 bytes: room for the name, none for the output's additions or the hidden partial name.
    const std::string longest = repeated("映", 82) + ".mp4";
    const std::vector<Case> cases = {
        {"x.mp4", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         " is a FIFO, not a file: cannot be converted.", "x.mp4"},
        {"s.mp4", make_socket, " is a socket, not a file: cannot be converted.", "s.mp4"},
        {"empty.mp4", [](const std::string& path) { vc::test::write_file(path, ""); },
         " is empty: cannot be converted.", "empty.mp4"},
        {longest, clip, "", longest},
        {"caf\xe9.mp4", clip, "", "caf\\xe9.mp4"},
        {"new\nline.mp4", clip, "", "new\\nline.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string source = dir_ / c.name;
        c.make(source);
        const auto finished = run({"--json", "--proxy", "half", "--", c.name});
        const auto lines = json_lines(finished.out);
        ASSERT_EQ(lines.size(), 1u) << finished.out;
        const json& line = lines[0];
        EXPECT_EQ(path_in(line, "input"), source);
        EXPECT_EQ(line.contains("input_bytes"), c.name == "caf\xe9.mp4");
        if (!c.reason.empty()) {
            EXPECT_EQ(finished.status, 1);
            EXPECT_EQ(line["reason"], "'" + source + "'" + c.reason);
            EXPECT_NE(finished.err.find(c.shown + ": failed: '" + source + "'" + c.reason),
                      std::string::npos)
                << finished.err;
            continue;
        }
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_EQ(line["ok"], true) << line;
        for (const char* field : {"output", "proxy"}) {
            const std::string path = path_in(line, field);
            EXPECT_TRUE(fs::is_regular_file(path)) << field;
            EXPECT_LE(fs::path(path).filename().string().size(), 255u) << field;
        }
        // People see the name whole on one line, escaped where it must be.
        std::size_t done_lines = 0;
        for (const auto& person_line : vc::test::lines_of(finished.err)) {
            if (person_line.find(": done: ") != std::string::npos) {
                ++done_lines;
                EXPECT_TRUE(person_line.starts_with(c.shown + ": done: ")) << person_line;
                EXPECT_TRUE(person_line.ends_with(" kB.")) << person_line;
            }
        }
        EXPECT_EQ(done_lines, 1u) << finished.err;
        expect_clean(finished);
    }
    // The long name again: the counter still fits, and the shortening is said.
    const auto again = run({"--json", "--", longest});
    EXPECT_EQ(again.status, 0) << again.err;
    const auto lines = json_lines(again.out);
    ASSERT_EQ(lines.size(), 1u);
    const std::string output = fs::path(path_in(lines[0], "output")).filename().string();
    EXPECT_TRUE(output.starts_with("recoded_映") && output.ends_with("_DR_compatible_1.mov"))
        << output;
    EXPECT_LE(output.size(), 255u);
    EXPECT_NE(again.err.find("is too long to be kept whole"), std::string::npos) << again.err;
    // No hidden partial file was left behind.
    for (const auto& name : vc::test::name_set_in(dir_.str())) {
        EXPECT_FALSE(name.starts_with(".")) << name;
    }
}

// A plain folder is read in natural order, and its files that no tool need look at are named in
// one line, not a failure each; scripts still get a line for each of them.
TEST_F(CliTest, AFoldersUnreadableFilesAreOneLineAndTheRestConvertsInNaturalOrder) {
    const std::string clips = dir_ / "clips";
    fs::create_directory(clips);
    const std::vector<std::string> in_order = {"e1.mp4", "e2.mp4", "e10.mp4", "e11.mp4",
                                               "e100.mp4"};
    for (const auto& name : in_order) {
        vc::test::make_clip(clips + "/" + name);
    }
    constexpr int EMPTY = 300;
    for (int i = 1; i <= EMPTY; ++i) {
        vc::test::write_file(clips + "/z" + std::to_string(i) + ".mp4", "");
    }
    ASSERT_EQ(::mkfifo((clips + "/pipe.mp4").c_str(), 0644), 0);
    fs::create_directory(dir_ / "out");

    const auto finished = run({"--json", "-o", "out", "clips"});
    EXPECT_EQ(finished.status, 1) << finished.err;
    const auto people = vc::test::lines_of(finished.err);
    std::vector<std::string> started;
    std::vector<std::string> passed_over;
    for (const auto& line : people) {
        if (line.starts_with("[")) {
            started.push_back(line.substr(line.find("] ") + 2));
        } else if (line.starts_with("Passed over ")) {
            passed_over.push_back(line);
        }
        EXPECT_EQ(line.find("z150.mp4"), std::string::npos) << line;
    }
    EXPECT_EQ(started, in_order);
    EXPECT_EQ(passed_over,
              std::vector<std::string>{"Passed over 301 files in '" + clips +
                                       "' that cannot be converted: pipe.mp4 (a FIFO), z1.mp4 "
                                       "(empty), z2.mp4 (empty) and 298 more."});

    const auto lines = json_lines(finished.out);
    ASSERT_EQ(lines.size(), in_order.size() + EMPTY + 1);
    std::size_t converted = 0;
    for (const auto& line : lines) {
        if (line["ok"] == true) {
            ++converted;
        } else {
            EXPECT_TRUE(line["reason"].get<std::string>().ends_with(": cannot be converted."))
                << line;
        }
    }
    EXPECT_EQ(converted, in_order.size());
    EXPECT_EQ(vc::test::name_set_in(dir_ / "out").size(), in_order.size());
    expect_clean(finished);
}

}  // namespace
