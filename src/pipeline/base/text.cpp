/*
 * Works on text held as bytes that may not be valid UTF-8: checking, repairing, escaping,
 * shortening, comparing, splitting and reading it from files. The check, the repair and the
 * escaping walk the text with one decoder, which gives a character's length or 0, and each decides
 * for itself what a 0 means. The two file readers share one byte reader and differ in whether bad
 * bytes fail the read or are replaced. No function keeps state between calls.
 */
#include "pipeline/base/text.h"

#include "pipeline/base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vc {

namespace {

// The length of the UTF-8 character that starts at `i`, or 0 when the bytes there are not one.
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
    // `i` must lie inside `text`. The cast matters because a plain char may be signed, which would
    // make bytes from 0x80 up negative.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned min = 0;
    unsigned code = 0;
    if ((c & 0xE0) == 0xC0) {
        // `min` is the smallest code point that needs this many bytes. C0 AF decodes to 0x2F,
        // below 0x80, so the last check refuses it.
        len = 2, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, code = c & 0x07;
    } else {
        return 0;
    }
    // Refuses a character cut off by the end of the text, and keeps the loop below within bounds.
    if (i + len > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The run of digits of `text` that starts at `i`, without its leading zeros (one zero stays).
std::string_view digit_run(std::string_view text, std::size_t i, std::size_t& end) {
    // `end` is set past the whole run, zeros included, so the caller can skip it: "007" returns
    // "7" but moves `end` by three.
    end = i;
    while (end < text.size() && is_digit(text[end])) {
        ++end;
    }
    std::string_view run = text.substr(i, end - i);
    while (run.size() > 1 && run.front() == '0') {
        run.remove_prefix(1);
    }
    return run;
}

std::string read_file_bytes(const std::string& path) {
    const auto fail = [&path](int error) {
        // Always throws, so no caller goes on after it. The error is passed by value, so building
        // the message cannot change it.
        throw std::system_error(error, std::generic_category(), "'" + path + "'");
    };
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail(errno);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        // Reads until end of file instead of asking for a size first; a short read just means
        // another round.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            fail(errno);
        }
    }
    return content;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_length_at(text, i);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t len = utf8_length_at(text, i); len > 0) {
            result.append(text.substr(i, len));
            i += len;
        } else {
            // One mark for each bad byte, moving on by one byte only, so that a good character
            // right after a broken start survives: E2 41 gives U+FFFD and "A".
            result += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return result;
}

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = utf8_length_at(text, i);
        if (len > 1 || (len == 1 && c >= 0x20 && c != 0x7F)) {
            shown.append(text.substr(i, len));
            i += len;
            continue;
        }
        if (c == '\n' || c == '\t' || c == '\r') {
            shown += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
        } else {
            shown += "\\x";
            // Two digits even for small values: 0x1B gives 1 and b, 0x07 gives 0 and 7.
            shown += hex[c >> 4];
            shown += hex[c & 0xF];
        }
        ++i;
    }
    return shown;
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // The text is longer than `max_bytes` here, so text[cut] exists. With 61 C3 A9 and a limit of
    // 2, the cut falls on A9, steps back to C3 and leaves "a".
    std::size_t cut = max_bytes;
    // Back to the first byte of the character the cut would fall in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut));
}

int natural_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t end_a = 0;
            std::size_t end_b = 0;
            const std::string_view run_a = digit_run(a, i, end_a);
            const std::string_view run_b = digit_run(b, j, end_b);
            // With leading zeros gone, the longer run is the larger number, and equal lengths
            // compare as text. Nothing is converted to an integer, so long runs cannot overflow:
            // "2" sorts before "10" by length alone.
            if (run_a.size() != run_b.size()) {
                return run_a.size() < run_b.size() ? -1 : 1;
            }
            if (const int order = run_a.compare(run_b); order != 0) {
                return order < 0 ? -1 : 1;
            }
            // The runs may differ in length, as "01" and "1" do, hence an index for each name.
            i = end_a;
            j = end_b;
            continue;
        }
        const auto ca = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])));
        const auto cb = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[j])));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // At most one name has anything left; the one that ran out sorts first, "clip" before "clip2".
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? 1 : -1;
    }
    // "01" and "1", or "a" and "A", are alike here; the bytes still give them an order of their
    // own.
    const int bytes = a.compare(b);
    return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

std::string normalise_line_ends(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            result += text[i];
            continue;
        }
        result += '\n';
        // Skips the LF of a CRLF, which would otherwise become a second line end.
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
    }
    return result;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') {
            continue;
        }
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
        start = i + 1;
    }
    // Text after the last line end still counts as a line. For "a\n" `start` equals the size, so
    // nothing is added, and empty text gives no lines.
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

std::string strip(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

std::string last_nonblank_line(std::string_view text) {
    const auto lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (std::string line = strip(*it); !line.empty()) {
            return line;
        }
    }
    return {};
}

std::vector<std::string> last_lines(std::string_view text, size_t count) {
    auto lines = split_lines(text);
    // Without this test, a `count` above the number of lines would put the end of the erased range
    // before its beginning.
    if (lines.size() > count) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    }
    return lines;
}

std::string read_text_file(const std::string& path) {
    std::string content = read_file_bytes(path);
    if (!is_valid_utf8(content)) {
        throw std::runtime_error("'" + path + "' is not valid UTF-8 text");
    }
    return content;
}

std::string read_log_file(const std::string& path) {
    return replace_invalid_utf8(read_file_bytes(path));
}

std::string lowercase(std::string text) {
    // Taking unsigned char keeps bytes from 0x80 up from reaching tolower as negative values,
    // which it does not allow.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string uppercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace vc
