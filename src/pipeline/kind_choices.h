#pragma once

#include <optional>
#include <string>
#include <vector>

// What a kind of output lets a run choose, declared by the kind (OutputKind::choices): the window's
// Quality and Proxy menus, the command line's --help and the checks of its --quality and --proxy
// are made of these declarations.
namespace vc {

enum class ProxySize { none, half, quarter };

// "none", "half", "quarter": the words of the command line and the saved choices.
const char* proxy_size_word(ProxySize size);

// The size whose word is `word`; nothing for another word.
std::optional<ProxySize> proxy_size_named(const std::string& word);

struct ProxyChoice {
    ProxySize size = ProxySize::none;
    // What the window's Proxy menu shows for it: "Half size".
    std::string menu_text;
};

struct KindChoices {
    // The kind's word on the command line (--for), in the --json lines and the saved choices, and
    // in its messages: "edit", "upload".
    std::string word;
    // The quality levels, the lowest first, in the words of the command line, the saved choices
    // and the window's Quality menu.
    std::vector<std::string> qualities;
    std::string default_quality;
    // The proxies it makes beside each output, the first being none ("No proxies"); empty for a
    // kind that makes none.
    std::vector<ProxyChoice> proxies;
    // --for's words for the kind after its word: "DNxHR/PCM .mov files to edit in Resolve".
    std::string help;
    // --proxy's words after the sizes, for a kind that makes proxies.
    std::string proxy_help;
    // What people call its output, in a sentence: "the editing copy".
    std::string output_name;
};

// Words for a sentence: "a", "a or b", "a, b or c".
std::string or_list(const std::vector<std::string>& words);

}  // namespace vc
