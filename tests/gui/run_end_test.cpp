// The words a run ends with, by how its items ended.
#include <gtest/gtest.h>

#include "gui/run_end.h"

namespace {

// The argument names both ends: "a" gives the source /card/a.mp4 and the result
// /out/a_DR_compatible.mov. The "/out" that the cases expect as folder is therefore the directory
// of a converted file, not of a source.
vc::ItemOutcome converted(const std::string& output) {
    vc::ItemOutcome outcome;
    outcome.item = {"/card/" + output + ".mp4", false};
    outcome.result = vc::ConvertedFile{"/out/" + output + "_DR_compatible.mov"};
    return outcome;
}

// The reason goes into the result with the full source path in front, while the expected texts
// start at the bare name: "/card/x.mp4: Invalid data" must be told as "x.mp4: Invalid data". The
// general failure_text appears in no expected text, so a box built from it fails the test.
vc::ItemOutcome failed(const std::string& name, const std::string& why) {
    vc::ItemOutcome outcome;
    outcome.item = {"/card/" + name, false};
    outcome.result = vc::Failure{"/card/" + name + ": " + why};
    outcome.failure_text = "Conversion failed. Check logs for details.";
    return outcome;
}

TEST(RunEnd, ASeveralFileRunEndsWithOneBoxThatTellsItWhole) {
    const struct {
        const char* name;
        std::vector<vc::ItemOutcome> outcomes;
        EndMessages::Box box;
        QString title;
        QString text;
        QString folder;
    } cases[] = {
        {"all converted",
         {converted("a"), converted("b")},
         EndMessages::Box::success,
         "Success",
         "Conversion completed successfully!\n\nAll 2 files were converted.",
         "/out"},
        {"some failed",
         {failed("x.mp4", "Invalid data"), converted("a"), failed("y.mp4", "No space left")},
         EndMessages::Box::success,
         "1 of 3 converted",
         "1 of 3 files were converted. Not converted:\n\nx.mp4: Invalid data\ny.mp4: No space left",
         "/out"},
        {"none converted",
         {failed("x.mp4", "Invalid data"), failed("y.mp4", "No space left")},
         EndMessages::Box::error,
         "Nothing converted",
         "None of the 2 files could be converted:\n\nx.mp4: Invalid data\ny.mp4: No space left",
         ""},
    };
    // The counts agree because each item has an outcome here. In the mixed case the failures stand
    // on both sides of the success, so the text must skip it and still name x before y.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOutcome run;
        run.outcomes = c.outcomes;
        run.item_count = c.outcomes.size();
        const EndMessages said = end_messages(run);
        EXPECT_EQ(said.box, c.box);
        EXPECT_EQ(said.box_title, c.title);
        EXPECT_EQ(said.box_text, c.text);
        EXPECT_EQ(said.folder, c.folder);
    }
}

}  // namespace
