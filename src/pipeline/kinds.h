#pragma once

#include <string>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/convert/plan.h"
#include "pipeline/output_kind.h"

// The kinds of output the program makes, in the order the window's Purpose menu shows them; the
// first is the one a run makes unless told otherwise. The conversion below knows none of them: its
// caller names the kind, and this is where a caller that names none finds the default.
namespace vc {

struct KindEntry {
    // The kind's word (KindChoices::word).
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

// plan_conversion for the default kind.
ConversionPlan plan_conversion(const SourceInfo& source, const std::string& quality_level,
                               const std::string& audio_codec = config::DEFAULT_AUDIO_CODEC);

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
