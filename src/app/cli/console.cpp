#include "app/cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vc::cli {
namespace {

// A line longer than the terminal wraps, and "\r" would then rewrite only its last row.
std::string fit_to_width(const std::string& line) {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) {
        return line;
    }
    const std::size_t room = size.ws_col - 1u;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Count UTF-8 lead bytes only, so a character is never cut in half.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++characters > room) {
            return line.substr(0, i);
        }
    }
    return line;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Console::show_progress(const std::string& line) {
    const std::lock_guard lock(mutex_);
    write_all(STDERR_FILENO, "\r\x1b[K" + fit_to_width(line));
    progress_shown_ = true;
}

void Console::print_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    print_text(text);
}

void Console::print_text(std::string_view text) {
    const std::lock_guard lock(mutex_);
    write_text(text);
}

void Console::write_text(std::string_view text) {
    if (progress_shown_) {
        write_all(STDERR_FILENO, "\r\x1b[K");
        progress_shown_ = false;
    }
    write_all(STDERR_FILENO, text);
}

}  // namespace vc::cli
