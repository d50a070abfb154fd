#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// Output and download names, and paths as tools are given them.
namespace vc {

// Where the converted `input_file_path` goes: `output_dir` joined with the input's name without
// its last extension, then `suffix` and `new_extension`; `prefix` goes in front when the output
// would land in the input's own directory. A name that would not leave room for a counter
// ("_9999", see first_free_path) within the longest name the output's file system takes
// (longest_name_in) has the input's part shortened, on a UTF-8 character's boundary.
std::string generate_output_path(const std::string& input_file_path, const std::string& output_dir,
                                 const std::string& suffix = "_DR_compatible",
                                 const std::string& prefix = "recoded_",
                                 const std::string& new_extension = ".mov");

// The longest file name, in bytes, that the file system of `dir` (or of the nearest folder above
// it that exists) takes: 255 on most, and 255 when it cannot be asked.
std::size_t longest_name_in(const std::string& dir);

// The room kept in an output's name for the counter of first_free_path: "_" and four digits.
inline constexpr std::size_t COUNTER_ROOM = 5;

// `title` (a web video's, as its site gives it) as a file name of at most `max_bytes` bytes: "/"
// becomes "_", control characters go, and so do leading dots, dashes and spaces and trailing dots
// and spaces; cut on a UTF-8 character's boundary. Empty when nothing is left.
std::string file_name_from_title(std::string_view title, std::size_t max_bytes);

// The first path nothing stands at: `base_path` itself, else base_1, base_2, …, always counted
// from `base_path`. A link is something, even a broken one: a tool writing there would create the
// file it points to. `on_taken` is told of each candidate tried after a taken one; `also_taken`
// may count a path taken although nothing stands at it (a download's leftovers under that name).
std::string first_free_path(const std::string& base_path,
                            const std::function<void(const std::string& next)>& on_taken = {},
                            const std::function<bool(const std::string& path)>& also_taken = {});

// Whether `name` is "<stem><suffix><container>", or "<stem><suffix>_N<container>" as
// free_output_path names it when the first is taken, with a stem that is not empty.
bool is_named_as_output(const std::string& name, const std::string& suffix,
                        const std::string& container);

// `path` split at the last extension of its last component: ("dir/clip", ".mp4"). Leading dots
// of a name never start an extension.
std::pair<std::string, std::string> split_extension(const std::string& path);

// Moves `from` to `to` unless anything stands at `to`, a broken link included. Returns 0, or the
// errno of the failure: EEXIST when the name is taken.
int move_without_replacing(const std::string& from, const std::string& to);

// `path` as an argument a tool cannot mistake for an option or a protocol: "./" goes in front of
// a relative path that begins with "-" or has a ":" in its first component ("a:b.mp4").
std::string as_tool_path(const std::string& path);

}  // namespace vc
