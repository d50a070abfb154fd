#pragma once

#include <string_view>

namespace vc {

// Where the pipeline's lines for people go. The pipeline never writes to a stream itself: the
// caller gives it a console, so the window prints to its terminal, the command line keeps
// standard output for its results, and tests read what was said.
//
// A message is one line, or several joined by '\n' that belong together (an error and the log
// lines that explain it); the console ends it. The pipeline speaks from the engine's threads
// at once, so an implementation keeps each message whole.
class Console {
  public:
    virtual ~Console() = default;

    // What is being done ("Analyzing input file: …", "Checked: …"): standard output.
    virtual void info(std::string_view message) = 0;
    // Something worth knowing that does not stop the work: standard error.
    virtual void warning(std::string_view message) = 0;
    // Why something failed: standard error.
    virtual void error(std::string_view message) = 0;
};

// The console of a program run in a terminal: info on standard output, warnings and errors on
// standard error, each message flushed as it is written. Used wherever a caller gives none.
Console& standard_console();

}  // namespace vc
