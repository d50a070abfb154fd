/*
 * Holds one fixed table of output kinds and answers from it both the lookups by word and the lists
 * merged over the kinds. The table's order carries meaning: its first entry is the default kind,
 * and the merged lists come out in the order of first appearance. Each entry copies its word from
 * the kind's own choices, so lookups and messages use the same spelling.
 */
#include "pipeline/kinds.h"

#include <algorithm>

#include "pipeline/edit/edit_kind.h"
#include "pipeline/upload/upload_kind.h"

namespace vc {

const std::vector<KindEntry>& output_kinds() {
    // Built on the first call and kept until the program exits, so callers may hold on to the
    // reference.
    static const std::vector<KindEntry> kinds = {
        {edit_kind().choices().word, "Editing (DNxHR .mov)", &edit_kind()},
        {upload_kind().choices().word, "Upload (H.264 .mp4)", &upload_kind()},
    };
    return kinds;
}

const OutputKind& default_kind() {
    // Relies on the table never being empty.
    return *output_kinds().front().kind;
}

const OutputKind* kind_named(const std::string& word) {
    for (const auto& entry : output_kinds()) {
        if (entry.word == word) {
            return entry.kind;
        }
    }
    return nullptr;
}

const std::string& kind_word(const OutputKind& kind) {
    return kind.choices().word;
}

ConversionPlan plan_conversion(const SourceInfo& source, const std::string& quality_level,
                               const std::string& audio_codec) {
    // The fourth argument selects another overload, so this does not call itself.
    return plan_conversion(source, quality_level, audio_codec, default_kind());
}

std::string kind_words_text() {
    std::vector<std::string> words;
    for (const auto& entry : output_kinds()) {
        words.push_back(entry.word);
    }
    return or_list(words);
}

std::vector<std::string> all_qualities() {
    std::vector<std::string> levels;
    for (const auto& entry : output_kinds()) {
        for (const auto& level : entry.kind->choices().qualities) {
            // Levels "a, b" from one kind and "b, c" from the next give "a, b, c".
            if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
                levels.push_back(level);
            }
        }
    }
    return levels;
}

std::vector<ProxyChoice> offered_proxies() {
    std::vector<ProxyChoice> offered;
    for (const auto& entry : output_kinds()) {
        for (const auto& choice : entry.kind->choices().proxies) {
            // Only the size is compared: when two kinds offer the same one, the earlier kind's
            // menu text is kept.
            if (std::none_of(offered.begin(), offered.end(),
                             [&](const ProxyChoice& c) { return c.size == choice.size; })) {
                offered.push_back(choice);
            }
        }
    }
    return offered;
}

std::vector<std::string> proxy_size_words() {
    std::vector<std::string> words;
    for (const auto& choice : offered_proxies()) {
        if (choice.size != ProxySize::none) {
            words.emplace_back(proxy_size_word(choice.size));
        }
    }
    return words;
}

std::vector<std::string> proxy_kind_words() {
    std::vector<std::string> words;
    for (const auto& entry : output_kinds()) {
        if (entry.kind->takes_proxies()) {
            words.push_back(entry.word);
        }
    }
    return words;
}

}  // namespace vc
