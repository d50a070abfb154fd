#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "pipeline/tools/process.h"

namespace vc::test {
namespace {

// The socket calls expect port and address in network byte order, hence htons and htonl.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago; the server may still lose it to someone else, so the caller
// tries again when it does.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one into the
    // same structure.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) {
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    return ntohs(address.sin_port);
}

// Connects and hangs up without sending a request, so a probe adds no line to the request log.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The "python3" first on PATH may be a version manager's shim that needs set-up of its own; the
// system's interpreter is the dependable one.
std::string python() {
    std::error_code ec;
    // With the error_code a failed lookup does not throw; it counts as missing, and PATH decides.
    return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

// Python's file server, with ranges, pacing and responses without a length added. Arguments:
// directory, port, bytes per piece, pause after each piece in ms, "1" to send Content-Length, "1"
// to cut every file at half its size, the file that gets each request's path ("" for none).
constexpr const char* SERVER = R"py(
import http.server, os, re, sys, time

directory, port, chunk, pause = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with_length = sys.argv[5] == "1"
cut_at_half = sys.argv[6] == "1"
request_log = sys.argv[7]

class Handler(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        if request_log:
            with open(request_log, "a") as log:
                log.write(self.path + "\n")
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            return super().send_head()
        source = open(path, "rb")
        size = os.fstat(source.fileno()).st_size
        first, last = 0, size - 1
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if wanted and not cut_at_half and int(wanted[1]) < size and int(wanted[2] or size) >= int(wanted[1]):
            first = int(wanted[1])
            last = min(int(wanted[2]), last) if wanted[2] else last
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Type", self.guess_type(path))
        if with_length:
            self.send_header("Content-Length", str(last + 1 - first))
        self.end_headers()
        source.seek(first)
        self.left = last + 1 - first
        if cut_at_half:
            self.left = max(0, min(self.left, size // 2 - first))
        return source

    def copyfile(self, source, destination):
        try:
            while self.left > 0:
                piece = source.read(min(chunk, self.left))
                if not piece:
                    break
                destination.write(piece)
                destination.flush()
                self.left -= len(piece)
                time.sleep(pause / 1000)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client has all it wanted

handler = lambda *args: Handler(*args, directory=directory)
http.server.ThreadingHTTPServer(("127.0.0.1", port), handler).serve_forever()
)py";

}  // namespace

// A try fails when the server ends early, for instance because its port was taken meanwhile, or
// when it accepts nothing for 60 seconds. Each try therefore asks for a port again. start() has
// joined its thread before it returns false, which matters here: when a constructor throws, the
// destructor does not run.
LocalHttpServer::LocalHttpServer(const std::string& directory, const HttpServerOptions& options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(directory, options)) {
            return;
        }
    }
    throw std::runtime_error("the local web server did not start");
}

LocalHttpServer::~LocalHttpServer() {
    stop();
}

// The name goes in as it stands, so one with spaces or reserved characters must come already
// encoded.
std::string LocalHttpServer::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

bool LocalHttpServer::start(const std::string& directory, const HttpServerOptions& options) {
    port_ = free_port();
    // A failed try leaves this true, and the loop below would then give up at once. It is reset
    // before the new thread exists, so it cannot wipe out what that thread sets.
    ended_ = false;
    // timeout ends the server after its lifetime even when this program is gone. With -c, Python
    // puts "-c" in sys.argv[0], so the directory is argv[1] and the rest must follow in the order
    // the script reads them.
    const std::vector<std::string> command = {"timeout",
                                              std::to_string(options.lifetime_seconds),
                                              python(),
                                              "-c",
                                              SERVER,
                                              directory,
                                              std::to_string(port_),
                                              std::to_string(options.chunk_bytes),
                                              std::to_string(options.pause_ms),
                                              options.content_length ? "1" : "0",
                                              options.cut_at_half ? "1" : "0",
                                              options.request_log};
    // The command is captured by value because the thread runs on after start() has returned.
    runner_ = std::jthread([this, command](std::stop_token stop) {
        RunOptions run_options;
        run_options.own_process_group = true;
        run_options.stop_grace_ms = 1000;
        vc::run_captured(command, stop, run_options);
        ended_ = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The port is tried at once and then about every 20 ms; a server that has died ends the wait
    // before the deadline.
    while (std::chrono::steady_clock::now() < deadline && !ended_) {
        if (accepts_connections(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void LocalHttpServer::stop() {
    // The thread is not joinable before the first start or after a join, so a repeated call does
    // nothing.
    if (runner_.joinable()) {
        // The stop must be asked for before the join, which would otherwise wait until the server
        // ended by itself.
        runner_.request_stop();
        runner_.join();
    }
}

}  // namespace vc::test
