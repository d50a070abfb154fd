#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vc::test {

struct HttpServerOptions {
    // Files go out `chunk_bytes` at a time with a pause after each piece: a slow site, for
    // watching a download's progress. No pause: as fast as the connection takes them.
    int chunk_bytes = 65536;
    int pause_ms = 0;
    // Without it a file's response has no Content-Length, and the closed connection ends it.
    bool content_length = true;
    // The connection closes once the first half of a file has gone out, though the length said
    // more was coming, and every try starts from the beginning again (no ranges): a connection
    // that is cut in the middle of every download, from a site that cannot resume.
    bool cut_at_half = false;
    // When set, the path of every request the server gets is added to this file as a line.
    std::string request_log;
    // The server ends by itself after this long, should the test program die first.
    int lifetime_seconds = 600;
};

// A web server on 127.0.0.1 that serves the files of one directory (Python's http.server), for
// downloads that never leave the machine. Like real sites it answers range requests
// ("Range: bytes=N-" or "bytes=N-M") with 206 and that part. It stops when the object goes.
class LocalHttpServer {
  public:
    explicit LocalHttpServer(const std::string& directory, const HttpServerOptions& options = {});
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/<name>"
    std::string url(const std::string& name) const;

  private:
    bool start(const std::string& directory, const HttpServerOptions& options);
    void stop();

    int port_ = 0;
    std::atomic<bool> ended_{false};
    std::jthread runner_;
};

}  // namespace vc::test
