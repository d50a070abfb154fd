#pragma once

#include <optional>
#include <string>

// What a run makes of its items: a copy to edit in Resolve, or a copy of what Resolve exported
// that video sites, phones and browsers play.
namespace vc {

enum class Purpose { edit, upload };

// "edit", "upload": the words of the command line, the JSON lines and the saved choices.
inline std::string purpose_name(Purpose purpose) {
    return purpose == Purpose::upload ? "upload" : "edit";
}

inline std::optional<Purpose> purpose_from_name(const std::string& name) {
    if (name == "edit") {
        return Purpose::edit;
    }
    if (name == "upload") {
        return Purpose::upload;
    }
    return std::nullopt;
}

}  // namespace vc
