/*
 * Keeps a single table of output kinds and answers each lookup by scanning it, so an added row
 * reaches the word lookups and the message text without further changes.
 */
#include "pipeline/kinds.h"

#include "pipeline/edit/edit_kind.h"
#include "pipeline/upload/upload_kind.h"

namespace vc {

const std::vector<KindEntry>& output_kinds() {
    // Built on the first call and never changed, since the functions below return references into
    // it.
    static const std::vector<KindEntry> kinds = {
        {"edit", "Editing (DNxHR .mov)", &edit_kind()},
        {"upload", "Upload (H.264 .mp4)", &upload_kind()},
    };
    return kinds;
}

const OutputKind& default_kind() {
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
    for (const auto& entry : output_kinds()) {
        if (entry.kind == &kind) {
            return entry.word;
        }
    }
    // Kinds match by address, so even a copy of a listed kind ends here.
    return output_kinds().front().word;
}

std::string kind_words_text() {
    const auto& kinds = output_kinds();
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // With three words this would give "a, b or c".
        text += i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ";
        text += kinds[i].word;
    }
    return text;
}

}  // namespace vc
