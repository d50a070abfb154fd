#pragma once

#include <string>
#include <vector>

#include "pipeline/output_kind.h"

// The kinds of output the program makes, in the order the window's Purpose menu shows them; the
// first is the one a run makes unless told otherwise.
namespace vc {

struct KindEntry {
    // The kind's word on the command line (--for), in the --json lines and in the saved choices.
    std::string word;
    // What the window's Purpose menu shows for it.
    std::string menu_text;
    const OutputKind* kind = nullptr;
};

const std::vector<KindEntry>& output_kinds();

// The kind of the first entry: the copy to edit.
const OutputKind& default_kind();

// The kind whose word is `word`; nullptr for a word no kind has.
const OutputKind* kind_named(const std::string& word);

// The word of `kind`.
const std::string& kind_word(const OutputKind& kind);

// The words of all kinds for a message: "edit or upload".
std::string kind_words_text();

// The quality levels of all kinds, each once, in the order they declare them.
std::vector<std::string> all_qualities();

// The proxies the kinds that take proxies offer, each once, "none" first (see KindChoices).
std::vector<ProxyChoice> offered_proxies();

// The words of the offered proxy sizes besides none: "half", "quarter".
std::vector<std::string> proxy_size_words();

// The words of the kinds that take proxies.
std::vector<std::string> proxy_kind_words();

}  // namespace vc
