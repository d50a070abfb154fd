/*
 * Keeps console lines in memory under a mutex and gives them back as a list or as the text of one
 * stream. record(), messages() and text_of() take the lock themselves, so out() and err() must not
 * hold it when they call text_of().
 */
#include "recording_console.h"

#include <utility>

#include "pipeline/kinds.h"

namespace vc::test {

void RecordingConsole::record(Kind kind, std::string_view message) {
    const std::lock_guard lock(mutex_);
    messages_.push_back({kind, std::string(message)});
}

std::vector<RecordingConsole::Message> RecordingConsole::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

std::string RecordingConsole::text_of(bool standard_output) const {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& message : messages_) {
        // Info belongs to standard output, warnings and errors to standard error; each stream
        // keeps the order of arrival.
        if ((message.kind == Kind::info) == standard_output) {
            text += message.text + '\n';
        }
    }
    return text;
}

std::string RecordingConsole::out() const {
    return text_of(true);
}

std::string RecordingConsole::err() const {
    return text_of(false);
}

ConvertOptions options_for(Console& console, const std::string& quality, std::stop_token stop) {
    ConvertOptions options;
    options.quality_level = quality;
    options.stop = std::move(stop);
    return options_for(console, std::move(options));
}

ConvertOptions options_for(Console& console, ConvertOptions options) {
    options.console = &console;
    if (options.kind == nullptr) {
        options.kind = &default_kind();
    }
    return options;
}

}  // namespace vc::test
