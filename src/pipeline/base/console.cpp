#include "pipeline/base/console.h"

#include <iostream>
#include <mutex>

namespace vc {
namespace {

class StandardConsole final : public Console {
  public:
    void info(std::string_view message) override { write(std::cout, message); }
    void warning(std::string_view message) override { write(std::cerr, message); }
    void error(std::string_view message) override { write(std::cerr, message); }

  private:
    // One lock for both streams: a terminal shows them as one, and the engine's threads must not
    // cut into each other's lines.
    void write(std::ostream& stream, std::string_view message) {
        const std::lock_guard lock(mutex_);
        stream << message << std::endl;
    }

    std::mutex mutex_;
};

}  // namespace

Console& standard_console() {
    static StandardConsole console;
    return console;
}

}  // namespace vc
