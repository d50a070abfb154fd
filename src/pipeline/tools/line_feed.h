#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vc {

// Cuts a stream into lines as it arrives, whatever the size of the pieces: a line may end in one
// read and its CRLF be split across two. LF, CRLF and a lone CR each end a line; the line is
// handed over without its end.
class LineFeed {
  public:
    // `on_line` must outlive the feed.
    explicit LineFeed(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}

    void take(std::string_view data);
    // Hands over a last line that has no end.
    void finish();

  private:
    const std::function<void(std::string_view)>& on_line_;
    std::string pending_;
    bool after_cr_ = false;
};

}  // namespace vc
