// The command line's texts made of its option table and the kinds' declared choices: the manual
// page's options, and the sentences of a wrong command line.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/options.h"

namespace {

using vc::cli::UsageError;

// A file that cannot be opened gives an empty string, so the caller sees it as a missing heading.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// On a failure the expected section is printed whole, ready to paste into the page.
TEST(ManualPage, OptionsSectionIsTheOptionTable) {
    const std::string page = read_all(VC_MANUAL_PAGE);
    const std::string heading = ".SH OPTIONS\n";
    const auto start = page.find(heading);
    ASSERT_NE(start, std::string::npos);
    // The search begins at the heading, so a paragraph mark earlier in the page is passed over;
    // the first one after it closes the section, so the option text cannot hold such a line
    // itself.
    const auto end = page.find(".PP\n", start);
    ASSERT_NE(end, std::string::npos);
    // Both marks are cut off: the heading is 12 characters, so with start 100 and end 400 this
    // takes 288 characters from 112. The match is exact, spaces and line ends included.
    EXPECT_EQ(page.substr(start + heading.size(), end - start - heading.size()),
              vc::cli::manual_options());
}

TEST(OptionTable, EveryOptionIsOneTheParserTakesAndTheHelpNames) {
    // Keyed by the argument word the option table shows. A new word needs an entry here, with a
    // value that every option using it accepts.
    const std::map<std::string, std::string> values = {
        {"DIR", "."},        {"LEVEL", "high"},   {"PURPOSE", "upload"},
        {"SIZE", "quarter"}, {"NAME", "firefox"}, {"SECONDS", "2"},
        {"N", "2"}};
    for (const auto& option : vc::cli::option_texts()) {
        std::vector<std::string> args = {option.long_name};
        if (!option.argument.empty()) {
            ASSERT_TRUE(values.contains(option.argument)) << option.argument;
            args.push_back(values.at(option.argument));
        }
        // Only parsing is tried, with no input named; check_runnable is left out.
        EXPECT_NO_THROW(vc::cli::parse_arguments(args)) << option.long_name;
        if (!option.short_name.empty()) {
            // The argument, if there is one, stays in place behind the short name.
            args[0] = option.short_name;
            EXPECT_NO_THROW(vc::cli::parse_arguments(args)) << option.short_name;
        }
        EXPECT_NE(vc::cli::usage().find(option.long_name), std::string::npos);
    }
}

struct WrongLine {
    std::vector<std::string> args;
    std::string sentence;
};

TEST(WrongCommandLine, NamesWhatTheKindsOffer) {
    const std::vector<WrongLine> cases = {
        {{"-q", "best", "x"}, "unknown quality 'best' (low, medium, high or archive)"},
        {{"--for", "print", "x"}, "unknown purpose 'print' (edit or upload)"},
        {{"--proxy", "tiny", "x"}, "unknown proxy size 'tiny' (half or quarter)"},
        {{"--proxy", "none", "x"}, "unknown proxy size 'none' (half or quarter)"},
        {{"--proxy", "half", "--for", "upload", "x"},
         "--proxy goes with --for edit: proxies are made for the editing copy only"},
    };
    for (const auto& c : cases) {
        try {
            // Either call may raise the error; an exception of another type is not caught here and
            // fails the test.
            vc::cli::check_runnable(vc::cli::parse_arguments(c.args));
            ADD_FAILURE() << "taken: " << c.sentence;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), c.sentence);
        }
    }
}

}  // namespace
