#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pipeline/base/console.h"

namespace vc::cli {

// Writes all of `text` to `fd`; false when it cannot.
bool write_all(int fd, std::string_view text);

// Standard error, shared by the pipeline's messages (its info lines as well: standard output
// belongs to the results), the progress display and the signal thread. On a terminal the progress
// line rewrites itself in place, so any other text first clears it; each message is written at
// once, so the lines of the engine's stages never mix.
class Console final : public vc::Console {
  public:
    explicit Console(bool terminal) : terminal_(terminal) {}

    bool terminal() const { return terminal_; }

    // Replaces the progress line (terminal only).
    void show_progress(const std::string& line);
    void print_line(std::string_view line);
    // `text` as it is, line ends included.
    void print_text(std::string_view text);

    void info(std::string_view message) override { print_line(message); }
    void warning(std::string_view message) override { print_line(message); }
    void error(std::string_view message) override { print_line(message); }

  private:
    // Under mutex_.
    void write_text(std::string_view text);

    std::mutex mutex_;
    bool progress_shown_ = false;
    const bool terminal_;
};

}  // namespace vc::cli
