#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vc {

// True when `text` is valid UTF-8: the encoding in which tool output and files are read as text.
bool is_valid_utf8(std::string_view text);

// `text` as a line for people: a control character is shown escaped ("\n", "\t", "\r",
// "\x1b"), and so is each byte that is not part of a UTF-8 character ("caf\xe9"), so that a
// name can neither split a line nor reach the terminal as a command. Backslashes stay as they are.
std::string printable(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not cut a UTF-8 character.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

// Natural order of two names, as file managers show them: runs of digits compare by their value,
// letters without regard to case ("e2" before "e10"); names alike so are ordered by their bytes.
// Negative, 0 or positive.
int natural_compare(std::string_view a, std::string_view b);

// `text` with its ASCII letters in lower or upper case; other bytes stay as they are.
std::string lowercase(std::string text);
std::string uppercase(std::string text);

// Turns CRLF and lone CR into LF.
std::string normalise_line_ends(std::string_view text);

// Splits at LF, CR or CRLF. A line end at the very end makes no empty last line; empty lines in
// between stay.
std::vector<std::string> split_lines(std::string_view text);

// `text` without white space at either end.
std::string strip(std::string_view text);

// The last `count` lines of `text` (all of them when there are fewer), split as split_lines does.
std::vector<std::string> last_lines(std::string_view text, size_t count);

// The last line of `text` that is not blank, stripped; "" when there is none. A tool's last words
// are what explains its failure, but a blank line after them explains nothing.
std::string last_nonblank_line(std::string_view text);

// Reads a whole file as text. Throws std::system_error when it cannot be opened or read, and
// std::runtime_error when its content is not UTF-8.
std::string read_text_file(const std::string& path);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD, the rest unchanged.
std::string replace_invalid_utf8(std::string_view text);

// Reads a whole file that a tool wrote for people (ffmpeg's log): as read_text_file, but bytes
// that are not UTF-8 (a tag written in Latin-1, a file name in another encoding) come back as
// U+FFFD instead of failing the read. Throws std::system_error when it cannot be opened or read.
std::string read_log_file(const std::string& path);

}  // namespace vc
