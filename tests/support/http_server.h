#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vc::test {

// A web server on 127.0.0.1 that serves the files of one directory (Python's http.server), for
// downloads that never leave the machine. It stops when the object goes, and by itself after
// `lifetime_seconds` should the test program die first.
class LocalHttpServer {
  public:
    explicit LocalHttpServer(const std::string& directory, int lifetime_seconds = 600);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/<name>"
    std::string url(const std::string& name) const;

  private:
    bool start(const std::string& directory, int lifetime_seconds);
    void stop();

    int port_ = 0;
    std::atomic<bool> ended_{false};
    std::jthread runner_;
};

}  // namespace vc::test
