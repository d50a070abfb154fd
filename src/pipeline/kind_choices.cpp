/*
 * Turns proxy sizes into words and back, and joins words into a phrase for messages.
 */
#include "pipeline/kind_choices.h"

namespace vc {

const char* proxy_size_word(ProxySize size) {
    switch (size) {
        case ProxySize::half:
            return "half";
        case ProxySize::quarter:
            return "quarter";
        case ProxySize::none:
            break;
    }
    return "none";
}

std::optional<ProxySize> proxy_size_named(const std::string& word) {
    // Matches against proxy_size_word itself, so the two directions cannot disagree; a new size
    // has to be added to this list as well as to the switch.
    for (const ProxySize size : {ProxySize::none, ProxySize::half, ProxySize::quarter}) {
        if (word == proxy_size_word(size)) {
            return size;
        }
    }
    return std::nullopt;
}

std::string or_list(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += i == 0 ? "" : i + 1 == words.size() ? " or " : ", ";
        text += words[i];
    }
    return text;
}

}  // namespace vc
