#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "pipeline/process.h"

namespace vc::test {
namespace {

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
    return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

}  // namespace

LocalHttpServer::LocalHttpServer(const std::string& directory, int lifetime_seconds) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(directory, lifetime_seconds)) {
            return;
        }
    }
    throw std::runtime_error("the local web server did not start");
}

LocalHttpServer::~LocalHttpServer() {
    stop();
}

std::string LocalHttpServer::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

bool LocalHttpServer::start(const std::string& directory, int lifetime_seconds) {
    port_ = free_port();
    ended_ = false;
    const std::vector<std::string> command = {"timeout",     std::to_string(lifetime_seconds),
                                              python(),      "-m",
                                              "http.server", "--bind",
                                              "127.0.0.1",   "--directory",
                                              directory,     std::to_string(port_)};
    runner_ = std::jthread([this, command](std::stop_token stop) {
        RunOptions options;
        options.own_process_group = true;
        options.stop_grace_ms = 1000;
        vc::run_captured(command, stop, options);
        ended_ = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    if (runner_.joinable()) {
        runner_.request_stop();
        runner_.join();
    }
}

}  // namespace vc::test
