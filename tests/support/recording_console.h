#pragma once

#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/base/config.h"
#include "pipeline/base/console.h"
#include "pipeline/convert/converter.h"

namespace vc::test {

// A console that keeps what the pipeline says, for tests to read instead of the process's
// streams. Safe to share between the engine's threads.
class RecordingConsole final : public Console {
  public:
    enum class Kind { info, warning, error };
    struct Message {
        Kind kind;
        std::string text;
    };

    void info(std::string_view message) override { record(Kind::info, message); }
    void warning(std::string_view message) override { record(Kind::warning, message); }
    void error(std::string_view message) override { record(Kind::error, message); }

    std::vector<Message> messages() const;
    // What the standard console would have written to standard output, and to standard error.
    std::string out() const;
    std::string err() const;

  private:
    void record(Kind kind, std::string_view message);
    std::string text_of(bool standard_output) const;

    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

// What a piece of work said, as the two streams of the standard console would carry it.
struct ConsoleText {
    std::string out;
    std::string err;
};

// Runs `action` with a recording console and returns what it said there. What `action` throws
// goes on.
template <typename Action>
ConsoleText capture_console(Action&& action) {
    RecordingConsole console;
    action(static_cast<Console&>(console));
    return {console.out(), console.err()};
}

// convert_video's options with its lines going to `console`, for the default kind unless they
// name one.
ConvertOptions options_for(Console& console,
                           const std::string& quality = config::DEFAULT_QUALITY_LEVEL,
                           std::stop_token stop = {});
ConvertOptions options_for(Console& console, ConvertOptions options);

}  // namespace vc::test
