// What ffprobe answers as convert_video reads it: the source probe's description of the source,
// and the output check's description of the finished file. Whatever they print must end in a
// file, a failure with its reason, or one of the exceptions the job reports; never a crash.
//
// The answers reach convert_video through a fake ffprobe that prints one of two files, told apart
// by the command (the source probe asks for the attached-picture disposition, the check for the
// file's size); the encoder is /bin/true, so the check reads an empty partial file. The job writes
// its log file into the working directory, and its output directory "out" is made there.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pipeline/base/console.h"
#include "pipeline/convert/converter.h"
#include "pipeline/kinds.h"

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
    write_file(script, "#!/bin/sh\ncase \"$*\" in\n  *attached_pic*) exec /bin/cat " +
                           quoted(tool_dir() / "source.json") + " ;;\n  *) exec /bin/cat " +
                           quoted(tool_dir() / "checked.json") + " ;;\nesac\n");
    fs::permissions(script, fs::perms::owner_all);
}

// The job's lines would drown the fuzzer's own; only sanitizer reports matter here.
class SilentConsole final : public vc::Console {
  public:
    void info(std::string_view) override {}
    void warning(std::string_view) override {}
    void error(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    write_fake_ffprobe();
    ::setenv("FFPROBE_PATH", (tool_dir() / "ffprobe").c_str(), 1);
    ::setenv("FFMPEG_PATH", "/bin/true", 1);
    fs::create_directories("out");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    write_file(tool_dir() / "source.json", input.ConsumeRandomLengthString());
    write_file(tool_dir() / "checked.json", input.ConsumeRemainingBytesAsString());
    static SilentConsole silent;
    vc::ConvertOptions options;
    options.kind = &vc::default_kind();
    options.console = &silent;
    try {
        vc::convert_video("in.mp4", "out", options);
    } catch (const std::exception&) {
        // What the job's catch-all reports to the user.
    }
    // An answer that passed the check left a finished file; the next input starts from nothing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("out", ec)) {
        fs::remove_all(entry.path(), ec);
    }
    return 0;
}
