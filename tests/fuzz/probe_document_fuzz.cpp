// The two stream probes' answers as convert_video reads them: whatever ffprobe prints must end in
// true, false after a line, or one of the exceptions the job reports; never a crash.
//
// The answers reach convert_video through a fake ffprobe that prints two files; the encoder is
// /bin/true. The job writes its log file into the working directory, and the output directory
// "out" is looked for there too. The settings read FFPROBE_PATH and FFMPEG_PATH when the program
// starts, so the fuzzer sets them and starts itself again.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "pipeline/config.h"
#include "pipeline/converter.h"

namespace {

namespace fs = std::filesystem;

const fs::path& tool_dir() {
    static const fs::path dir = fs::canonical("/proc/self/exe").parent_path() / "probe_fuzz_tools";
    return dir;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) {
        std::cerr << "cannot write " << path << '\n';
        std::abort();
    }
}

std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (const char c : path.string()) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

void write_fake_ffprobe() {
    fs::create_directories(tool_dir());
    const fs::path script = tool_dir() / "ffprobe";
    write_file(script, "#!/bin/sh\ncase \"$*\" in\n  *v:0*) exec cat " +
                           quoted(tool_dir() / "video.json") + " ;;\n  *) exec cat " +
                           quoted(tool_dir() / "audio.json") + " ;;\nesac\n");
    fs::permissions(script, fs::perms::owner_all);
}

// The job's lines would drown the fuzzer's own; only sanitizer reports matter here.
std::ostringstream& silenced() {
    static std::ostringstream sink;
    sink.str({});
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    const std::string ffprobe = (tool_dir() / "ffprobe").string();
    if (vc::config::FFPROBE_PATH != ffprobe || vc::config::FFMPEG_PATH != "/bin/true") {
        write_fake_ffprobe();
        ::setenv("FFPROBE_PATH", ffprobe.c_str(), 1);
        ::setenv("FFMPEG_PATH", "/bin/true", 1);
        ::execv("/proc/self/exe", *argv);
        std::perror("execv");
        std::abort();
    }
    std::cout.rdbuf(silenced().rdbuf());
    std::cerr.rdbuf(silenced().rdbuf());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    write_file(tool_dir() / "video.json", input.ConsumeRandomLengthString());
    write_file(tool_dir() / "audio.json", input.ConsumeRemainingBytesAsString());
    try {
        vc::convert_video("in.mp4", "out");
    } catch (const std::exception&) {
        // What the job's catch-all reports to the user.
    }
    silenced();
    return 0;
}
