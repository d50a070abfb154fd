/*
 * Gives the tests their surroundings: temporary directories, a changed working directory or
 * environment, clips made with ffmpeg, small files and a view of running processes. The scoped
 * classes change something in the constructor and put it back in the destructor, where file errors
 * are swallowed because a destructor must not throw. Clips and probes go through run_tool, which
 * turns a failed command into an exception with the tool's own error text. The process helpers all
 * rest on process_stat, which reads /proc and so needs Linux.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pipeline/base/text.h"
#include "pipeline/tools/process.h"

namespace vc::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vc-test-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so it needs the writable buffer, and
    // pattern holds the finished path afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have made parts read-only; give the owner back its rights before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Rights are given back before increment() steps into the directory, which could not be
        // listed without them. Links are left out because permissions() follows them and would
        // change a directory outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// The working directory belongs to the whole process, so other threads see the change too. The old
// one is saved before the switch.
ScopedWorkingDir::ScopedWorkingDir() : previous_(fs::current_path()) {
    fs::current_path(dir_.path());
}

// This body runs before dir_ is destroyed, so the process has already left that directory by then.
ScopedWorkingDir::~ScopedWorkingDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

std::string run_tool(const std::vector<std::string>& command) {
    const auto result = vc::run_captured(command);
    if (result.outcome != ToolExit::succeeded) {
        throw std::runtime_error(result.description() + "\n" + result.err);
    }
    return result.out;
}

namespace {
// The scale filter takes "320:240", while the test source in make_clip takes "320x240".
std::string size_colon(const ClipOptions& o) {
    return std::to_string(o.width) + ":" + std::to_string(o.height);
}
}  // namespace

void make_clip(const std::string& path, const ClipOptions& o) {
    const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    const std::string seconds = std::to_string(o.seconds);
    std::vector<std::string> command = {
        "ffmpeg",
        "-nostdin",
        "-hide_banner",
        "-loglevel",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "testsrc2=size=" + size + ":rate=" + std::to_string(o.rate) + ":duration=" + seconds};
    // The sound is a second input, as long as the picture. It must be added here, since ffmpeg
    // expects the inputs before the output's options.
    if (o.audio) {
        command.insert(command.end(), {"-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=48000:duration=" + seconds});
    }
    // The test source only makes even sizes.
    command.insert(command.end(),
                   {"-vf", "scale=" + size_colon(o), "-pix_fmt", o.pix_fmt, "-shortest"});
    // The extra options come after the defaults, so that a repeated option such as -pix_fmt wins
    // over them, and before the path, since ffmpeg applies options to the output that follows.
    command.insert(command.end(), o.extra.begin(), o.extra.end());
    command.push_back(path);
    run_tool(command);
}

// Makes a clip with a picture and two sound tracks, then changes the codec name of the second in
// the file's bytes. The first sound track stays readable.
void make_undecodable_sound_clip(const std::string& path) {
    const std::string readable = path + ".readable.mov";
    // Big-endian PCM is "twos" and little-endian "sowt": only the second track's entry says
    // "sowt", and it is renamed.
    run_tool({"ffmpeg",
              "-nostdin",
              "-v",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=320x240:rate=10:duration=0.5",
              "-f",
              "lavfi",
              "-i",
              "sine=duration=0.5",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=880:duration=0.5",
              "-map",
              "0",
              "-map",
              "1",
              "-map",
              "2",
              "-c:v",
              "mpeg4",
              "-c:a:0",
              "pcm_s16be",
              "-c:a:1",
              "pcm_s16le",
              readable});
    std::string bytes = read_file(readable);
    std::filesystem::remove(readable);
    const auto at = bytes.find("sowt");
    // The four letters could also turn up by chance in the sound or picture data. Unless they
    // occur exactly once, it is unclear which place to change, so this fails instead.
    if (at == std::string::npos || bytes.find("sowt", at + 1) != std::string::npos) {
        throw std::runtime_error("the second sound track's entry is not found once");
    }
    // The new name has four bytes like the old one, so every size and offset stored in the file
    // stays right.
    bytes.replace(at, 4, "apac");
    write_file(path, bytes);
}

// The output options leave only the bare value, without section lines or "field=". When the
// selector matches several streams, the values come on a line each.
std::string probe_field(const std::string& path, const std::string& selector,
                        const std::string& field) {
    return vc::strip(
        run_tool({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                  "stream=" + field, "-of", "default=noprint_wrappers=1:nokey=1", path}));
}

std::string probe_format(const std::string& path) {
    return vc::strip(run_tool({"ffprobe", "-v", "error", "-show_entries", "format=format_name",
                               "-of", "default=noprint_wrappers=1:nokey=1", path}));
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // A failed open leaves the stream in a failed state, so this check catches that too.
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    // This replaces the file's rights with 0750; without the execute bits the script could not be
    // started. write_file has closed the file by now, which matters because Linux refuses to
    // execute a file that is open for writing.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream buffer;
    // An empty file makes this insertion set buffer's fail bit, but str() still gives "".
    buffer << file.rdbuf();
    return buffer.str();
}

namespace {

// What /proc says of one process: "PID (COMM) STATE PPID …", where COMM may hold anything, even
// ")". A process may end between listing /proc and reading its file, and reading then fails
// with ESRCH; that reads as "no such process" (nullopt), never as an error.
struct ProcessStat {
    std::string name;
    char state = 0;
    int parent = 0;
};

std::optional<ProcessStat> process_stat(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // One read is enough: only the first four fields are used, and a cut further on does no harm.
    char buffer[1024];
    const ssize_t size = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (size <= 0) {
        return std::nullopt;
    }
    const std::string stat(buffer, static_cast<std::size_t>(size));
    const auto open = stat.find('(');
    // The last ")" ends the name, since the name may hold one itself: "12 (a) b) S 7" gives the
    // name "a) b", state S and parent 7.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat result;
    result.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    if (!(rest >> result.state >> result.parent)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

std::vector<std::pair<int, std::string>> child_processes(int parent) {
    std::vector<std::pair<int, std::string>> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only entries made of digits are processes; others, such as "self" or "meminfo", are
        // skipped, which also keeps std::stoi below from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that ended since the listing gives nothing and is passed over. One that has
        // ended but is not yet reaped still has its entry and is counted.
        if (const auto stat = process_stat(name); stat && stat->parent == parent) {
            children.emplace_back(std::stoi(name), stat->name);
        }
    }
    return children;
}

bool process_ends_within(int pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        const auto stat = process_stat(std::to_string(pid));
        // A zombie counts as ended: it runs no more and only waits for its parent to reap it. The
        // look comes before the clock, so even a limit of 0 checks once.
        if (!stat || stat->state == 'Z') {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Gives the state letter from /proc, or the zero character, not the digit '0', when there is no
// such process.
char process_state(int pid) {
    const auto stat = process_stat(std::to_string(pid));
    return stat ? stat->state : 0;
}

std::string strip_line(const std::string& text) {
    return vc::strip(text);
}

std::vector<std::string> lines_of(const std::string& text) {
    return vc::split_lines(text);
}

std::set<std::string> files_under(const std::string& dir) {
    std::set<std::string> files;
    // Links to directories are not entered, but a link to a regular file counts as one. Names are
    // kept relative to dir, as in "sub/a.mp4", and a missing dir throws.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files.insert(entry.path().lexically_relative(dir).string());
        }
    }
    return files;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directories are listed in no particular order, so tests can compare the names only once they
    // are sorted.
    std::sort(names.begin(), names.end());
    return names;
}

std::set<std::string> name_set_in(const std::string& dir) {
    const std::vector<std::string> names = names_in(dir);
    return {names.begin(), names.end()};
}

// Adds up the top level only. A directory that cannot be opened counts as 0 bytes, where names_in
// would throw.
std::uintmax_t bytes_in(const std::string& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code size_ec;
        const std::uintmax_t size = entry.file_size(size_ec);
        // On an error file_size returns the largest possible number, so a file that vanished after
        // the listing must be counted as 0.
        total += size_ec ? 0 : size;
    }
    return total;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& [child, name] : child_processes(pid)) {
        children.push_back(child);
    }
    return children;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        // The value has to be copied before the change below, since setenv may invalidate the
        // pointer that getenv gave.
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    // A variable that did not exist before is removed again, not left empty, because programs can
    // tell the two apart. Objects for the same name must go in reverse order, or an outer value
    // comes back too early.
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace vc::test
