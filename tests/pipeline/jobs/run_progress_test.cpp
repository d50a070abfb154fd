/*
 * Checks what a run of conversions tells its viewer: a bar with a fraction and caption, a status
 * line, and the time left. Most checks are rows of a table: each feeds a fresh run a series of
 * events through a small driver, then compares the final bar and every status text collected on
 * the way. The driver holds the clock, so time moves only when a test moves it and nothing sleeps.
 * Separate tests cover the time left across a pause and the cutting of long name lists.
 */
#include "pipeline/jobs/run_progress.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vc {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in vc itself: from the
// unnamed namespace below it would not be found for RunProgress::Bar.
void PrintTo(const RunProgress::Bar& bar, std::ostream* out) {
    *out << "{" << bar.fraction << ", \"" << bar.caption << "\"}";
}

namespace {

using namespace std::chrono_literals;

// A run fed as the engine would, with a clock of its own: every report is followed by a look at
// the status line, as the window does, and what it said is kept.
struct Feed {
    RunProgress run;
    // Starts at the clock's epoch; only differences between two readings matter to the tests.
    RunProgress::Clock::time_point now{};
    std::vector<std::string> said;

    // Items 0, 1, 2, … named and lasting as given (0: not known).
    Feed(const std::vector<std::pair<std::string, double>>& items) {
        // The id is the place in the list, so id 1 appears as "File 2 of …" as long as nothing
        // before it is removed.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& [name, seconds] = items[i];
            run.add(i, name, seconds > 0 ? std::optional<double>(seconds) : std::nullopt);
        }
    }
    // Keeps a text only when the run reports a change, so repeated events with the same status
    // leave one entry in `said`.
    void look() {
        if (const std::optional<std::string> status = run.status_change()) {
            said.push_back(*status);
        }
    }
    // Tells the run of both steps before looking, so no status between them is recorded. The
    // encode is given as 10 seconds whatever the item's listed duration; a case that needs another
    // value calls `run` directly.
    void converting(ItemId id) {
        run.converting(id, now);
        run.encode_started(id, 10.0);
        look();
    }
    void encoded(ItemId id, double fraction, std::optional<double> left = std::nullopt) {
        run.encode_progress(id, {fraction, left, std::nullopt});
        look();
    }
    void encode_ended(ItemId id) {
        run.encode_ended(id);
        look();
    }
    void downloading(ItemId id) {
        run.downloading(id);
        look();
    }
    void downloaded(ItemId id, std::optional<double> fraction) {
        run.download_progress(id, {fraction, std::nullopt});
        look();
    }
    // The defaults describe a local file that converted. With `done` false the result stays as
    // ItemOutcome creates it, which the cases use for any file that did not convert.
    void finished(ItemId id, bool done = true, bool address = false, bool encoder = true) {
        ItemOutcome outcome;
        outcome.id = id;
        outcome.item.is_address = address;
        outcome.encoder_started = encoder;
        if (done) {
            outcome.result = ConvertedFile{};
        }
        run.finished(outcome);
        look();
    }
    RunProgress::Bar bar() const { return run.bar(now); }
};

using Items = std::vector<std::pair<std::string, double>>;
using Statuses = std::vector<std::string>;

// One row of the table: `steps` runs on a new Feed of `items`, then `bar` must match the final bar
// and `said` the whole list of statuses, in order. A fraction of -1 stands for a bar that bounces
// because the amount is not known.
struct Case {
    const char* name;
    Items items;
    std::function<void(Feed&)> steps;
    RunProgress::Bar bar;
    Statuses said;
};

// Equal durations make the sums easy: each file is a fifth of this run. These lists must be
// defined before `cases`, which copies them during initialization.
const Items five = {{"a.mov", 10}, {"b.mov", 10}, {"c.mov", 10}, {"d.mov", 10}, {"e.mov", 10}};
const Items three = {{"a.mov", 10}, {"b.mov", 10}, {"c.mov", 10}};

const Case cases[] = {
    // One file: the bar and the status line are that file's.
    {"one file converting",
     {{"clip.mp4", 42}},
     [](Feed& f) {
         f.converting(0);
         // The 83 seconds left come with the encoder's report and show as 1:23.
         f.encoded(0, 0.42, 83);
     },
     {0.42, "42 % — 1:23 left"},
     {"Converting video..."}},
    {"one file just begun",
     {{"clip.mp4", 42}},
     [](Feed& f) { f.converting(0); },
     {0, ""},
     {"Converting video..."}},
    {"one file checked after its encode keeps the bar",
     {{"clip.mp4", 42}},
     [](Feed& f) {
         f.converting(0);
         f.encoded(0, 0.99);
         // A single file's bar stays at the last reported 0.99; in a run of several, an ended
         // encode counts as whole instead.
         f.encode_ended(0);
     },
     {0.99, "99 %"},
     {"Converting video..."}},
    {"one file of unknown duration bounces",
     {{"clip.mp4", 0}},
     [](Feed& f) {
         // Goes past Feed::converting, which would supply a duration of 10 seconds, and so has to
         // look by itself.
         f.run.converting(0, f.now);
         f.run.encode_started(0, std::nullopt);
         f.look();
     },
     {-1, ""},
     {"Converting video..."}},
    {"one address downloading without a size bounces",
     {{"https://example.org/v", 0}},
     [](Feed& f) {
         f.downloading(0);
         f.downloaded(0, std::nullopt);
     },
     {-1, ""},
     {"Downloading video..."}},
    {"one address downloading",
     {{"https://example.org/v", 0}},
     [](Feed& f) {
         f.downloading(0);
         f.downloaded(0, 0.5);
     },
     {0.5, "50 %"},
     {"Downloading video..."}},
    {"one address downloaded, then converting",
     {{"https://example.org/v", 0}},
     [](Feed& f) {
         f.downloading(0);
         f.downloaded(0, 1.0);
         // The bar starts again: the finished download's 1.0 must not carry over into the encode.
         f.converting(0);
     },
     {0, ""},
     {"Downloading video...", "Converting video..."}},
    {"one address whose download failed",
     {{"https://example.org/v", 0}},
     [](Feed& f) {
         f.downloading(0);
         // Not done, an address, and no encoder started: the download's bar falls back to 0, and
         // no new status is given.
         f.finished(0, false, true, false);
     },
     {0, ""},
     {"Downloading video..."}},

    // Several in turn: the bar shows the run, the status line the file that encodes.
    {"the first of five half way",
     five,
     [](Feed& f) {
         f.converting(0);
         // Half of 10 seconds out of 50 is 0.1.
         f.encoded(0, 0.5);
     },
     {0.1, "10 % · 0 of 5 done"},
     {"File 1 of 5: a.mov — Converting video..."}},
    {"the second of five after the first",
     five,
     [](Feed& f) {
         f.converting(0);
         f.encode_ended(0);
         f.finished(0);
         f.converting(1);
     },
     {0.2, "20 % · 1 of 5 done"},
     {"File 1 of 5: a.mov — Converting video...", "File 2 of 5: b.mov — Converting video..."}},
    {"a file checked while the next encodes counts whole",
     three,
     [](Feed& f) {
         f.converting(0);
         f.encode_ended(0);
         // File 0 has ended its encode but is not reported finished, so it adds its full 10
         // seconds to the bar, (10 + 5) / 30, while the caption still counts 0 done.
         f.converting(1);
         f.encoded(1, 0.5);
     },
     {0.5, "50 % · 0 of 3 done"},
     {"File 1 of 3: a.mov — Converting video...", "File 2 of 3: b.mov — Converting video..."}},
    {"an unknown duration weighs as the known ones on average",
     {{"a.mov", 10}, {"b.mov", 0}, {"c.mov", 30}},
     [](Feed& f) {
         // b.mov weighs (10 + 30) / 2 = 20, making 60 in all. 10 / 60 is 16.7 %, which the caption
         // cuts to 16 rather than rounding.
         f.converting(0);
         f.encode_ended(0);
     },
     {10.0 / 60, "16 % · 0 of 3 done"},
     {"File 1 of 3: a.mov — Converting video..."}},
    {"no duration known: each file weighs the same",
     {{"a.mov", 0}, {"b.mov", 0}},
     [](Feed& f) {
         f.converting(0);
         f.encode_ended(0);
         f.finished(0);
     },
     {0.5, "50 % · 1 of 2 done"},
     {"File 1 of 2: a.mov — Converting video..."}},
    {"a failed, a stopped and a skipped file count as done",
     five,
     [](Feed& f) {
         // No encode_ended comes first, so finished() alone has to take the file off the active
         // ones; otherwise the next status would name two files. Each counts whole: 30 / 50.
         for (ItemId id : {0, 1, 2}) {
             f.converting(id);
             f.finished(id, false);
         }
     },
     {0.6, "60 % · 3 of 5 done"},
     {"File 1 of 5: a.mov — Converting video...", "File 2 of 5: b.mov — Converting video...",
      "File 3 of 5: c.mov — Converting video..."}},
    {"a file known to fail is counted, not shown",
     {{"bad.mov", 0}, {"a.mov", 10}, {"b.mov", 10}},
     [](Feed& f) {
         // The bar leaves the bad file out of both weight and count, 5 / 20 and "of 2", while the
         // status line keeps its place in the list, hence "File 2 of 3".
         f.run.failed_before(0);
         f.converting(1);
         f.encoded(1, 0.5);
     },
     {0.25, "25 % · 0 of 2 done"},
     {"File 2 of 3: a.mov — Converting video..."}},
    {"a file taken out leaves the count",
     three,
     [](Feed& f) {
         // Unlike a file known to fail, a removed one also leaves the status line's numbering: id
         // 2 keeps its id but shows as "File 2 of 2".
         f.run.remove(1);
         f.converting(2);
     },
     {0, "0 % · 0 of 2 done"},
     {"File 2 of 2: c.mov — Converting video..."}},

    // A download read ahead shows in its row only until the encode before it has ended.
    {"a download beside an encode",
     {{"a.mov", 10}, {"https://example.org/v", 0}},
     [](Feed& f) {
         f.converting(0);
         f.downloading(1);
         // The address has no duration and weighs 10 like a.mov. Its 0.3 adds nothing to the bar,
         // which is 5 / 20.
         f.downloaded(1, 0.3);
         f.encoded(0, 0.5);
     },
     {0.25, "25 % · 0 of 2 done"},
     {"File 1 of 2: a.mov — Converting video..."}},
    {"a download takes the bar once the encode has ended",
     {{"a.mov", 10}, {"https://example.org/v", 0}},
     [](Feed& f) {
         f.converting(0);
         f.downloading(1);
         // No download progress has arrived yet, so the bar bounces and the caption has only its
         // second part, the file's place in the run.
         f.encode_ended(0);
     },
     {-1, " · 2 of 2"},
     {"File 1 of 2: a.mov — Converting video...",
      "File 2 of 2: https://example.org/v — Downloading video..."}},
    {"the download that has the bar shows its fraction",
     {{"a.mov", 10}, {"https://example.org/v", 0}},
     [](Feed& f) {
         f.converting(0);
         f.downloading(1);
         // Reported while the encode still has the bar, this fraction must be remembered, as no
         // later report brings it.
         f.downloaded(1, 0.4);
         f.encode_ended(0);
     },
     {0.4, "40 % · 2 of 2"},
     {"File 1 of 2: a.mov — Converting video...",
      "File 2 of 2: https://example.org/v — Downloading video..."}},

    // Several at once: the bar adds up their fractions, the status line names them.
    {"two encoding at once",
     three,
     [](Feed& f) {
         f.converting(0);
         f.converting(1);
         f.encoded(0, 0.5);
         f.encoded(1, 0.5);
     },
     {1.0 / 3, "33 % · 0 of 3 done"},
     {"File 1 of 3: a.mov — Converting video...", "Converting 2 files: a.mov, b.mov"}},
    {"the second of two at once ends first",
     three,
     [](Feed& f) {
         f.converting(0);
         f.converting(1);
         f.encoded(0, 0.5);
         // a.mov's 5 seconds and b.mov's whole 10 make 15 / 30, and the status returns to the one
         // file still encoding.
         f.encode_ended(1);
         f.finished(1);
     },
     {0.5, "50 % · 1 of 3 done"},
     {"File 1 of 3: a.mov — Converting video...", "Converting 2 files: a.mov, b.mov",
      "File 1 of 3: a.mov — Converting video..."}},
    {"the next joins the one left",
     three,
     [](Feed& f) {
         f.converting(0);
         f.converting(1);
         // The look between this end and the next start is why b.mov appears alone before the pair
         // b.mov, c.mov.
         f.encode_ended(0);
         f.converting(2);
     },
     {1.0 / 3, "33 % · 0 of 3 done"},
     {"File 1 of 3: a.mov — Converting video...", "Converting 2 files: a.mov, b.mov",
      "File 2 of 3: b.mov — Converting video...", "Converting 2 files: b.mov, c.mov"}},
    {"names that do not fit end in an ellipsis",
     {{"a_long_name_of_a_clip_01.mov", 10},
      {"a_long_name_of_a_clip_02.mov", 10},
      {"a_long_name_of_a_clip_03.mov", 10}},
     [](Feed& f) {
         f.converting(0);
         // Added without a look, so the status goes from one file straight to three. Two names of
         // 28 characters and their separator take 58; the third would make 88 and is replaced by
         // the ellipsis.
         f.run.converting(1, f.now);
         f.converting(2);
     },
     {0, "0 % · 0 of 3 done"},
     {"File 1 of 3: a_long_name_of_a_clip_01.mov — Converting video...",
      "Converting 3 files: a_long_name_of_a_clip_01.mov, a_long_name_of_a_clip_02.mov …"}},
    {"two downloading at once share the status line, the run has the bar",
     {{"https://example.org/1", 0}, {"https://example.org/2", 0}},
     [](Feed& f) {
         f.downloading(0);
         f.downloading(1);
         // Only a lone download takes over the bar. With two, the bar shows the run, where a
         // half-finished download counts for nothing.
         f.downloaded(0, 0.5);
     },
     {0, "0 % · 0 of 2 done"},
     {"File 1 of 2: https://example.org/1 — Downloading video...",
      "Downloading 2 files: https://example.org/1, https://example.org/2"}},
    {"a download behind a file still waiting has nothing to say",
     three,
     [](Feed& f) {
         // File 0 has not started, so the download of file 1 gets neither status nor bar.
         f.downloading(1);
         f.downloaded(1, 0.5);
     },
     {0, "0 % · 0 of 3 done"},
     {}},
};

// Names the row in failure messages, where GoogleTest would otherwise print the struct's raw
// bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class RunProgressCase : public testing::TestWithParam<Case> {};

TEST_P(RunProgressCase, ShowsWhatTheRunHasDone) {
    const Case& c = GetParam();
    Feed feed(c.items);
    c.steps(feed);
    const RunProgress::Bar bar = feed.bar();
    // Fractions such as 1/3 are sums of floating-point parts, so they are compared with a
    // tolerance; the texts must match exactly.
    EXPECT_NEAR(bar.fraction, c.bar.fraction, 1e-9);
    EXPECT_EQ(bar.caption, c.bar.caption);
    EXPECT_EQ(feed.said, c.said);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// two rows must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Runs, RunProgressCase, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 // The cast matters because isalnum is undefined for negative char
                                 // values.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// The time left follows the speed so far, over every file encoding at once, and stands still while
// the run is paused.
TEST(RunProgress, TheTimeLeftFollowsTheSpeedAndStandsWhilePaused) {
    Feed feed({{"a.mov", 10}, {"b.mov", 10}, {"c.mov", 20}});
    feed.converting(0);
    feed.converting(1);
    feed.now += 500ms;
    feed.encoded(0, 0.1);
    // 1 of 40 media seconds is 2.5 %, cut to 2.
    EXPECT_EQ(feed.bar().caption, "2 % · 0 of 3 done") << "no estimate in the first second";

    // 10 media seconds in 5 s: 30 left take 15 s.
    feed.now += 4500ms;
    feed.encoded(0, 0.5);
    feed.encoded(1, 0.5);
    EXPECT_EQ(feed.bar().caption, "25 % — 0:15 left · 0 of 3 done");

    feed.run.pause(feed.now);
    // Were the paused minute counted, 10 media seconds in 65 s would put the remaining 30 at 3:15.
    feed.now += 1min;
    EXPECT_EQ(feed.bar().caption, "25 % — 0:15 left · 0 of 3 done");
    feed.run.resume(feed.now);
    // 15 media seconds in 10 s of work: 25 left take about 17 s.
    feed.now += 5s;
    feed.encode_ended(0);
    feed.finished(0);
    // a.mov whole and half of b.mov make 15 / 40 = 37.5 %, cut to 37, whereas the 16.7 seconds
    // left are shown as 17.
    EXPECT_EQ(feed.bar().caption, "37 % — 0:17 left · 1 of 3 done");
    EXPECT_EQ(feed.said, (Statuses{"File 1 of 3: a.mov — Converting video...",
                                   "Converting 2 files: a.mov, b.mov",
                                   "File 2 of 3: b.mov — Converting video..."}));

    // Cleared with b.mov still encoding and c.mov waiting: nothing of either may remain in the
    // bar.
    feed.run.clear();
    EXPECT_EQ(feed.bar(), (RunProgress::Bar{0, ""}));
    EXPECT_FALSE(feed.run.paused());
}

// Two accented names with their separator are 60 characters but 102 bytes less two, so a limit
// counted in bytes would cut a pair that fits. Adding ", c.mov" makes 67 characters, which is too
// long. The first name is shown whole even when it alone is 74 characters.
TEST(RunProgress, NamesAreCutByCharactersNotBytes) {
    const std::string accented = "clip_éééééééééééééééééééé.mov";  // 29 characters, 49 bytes
    const struct {
        std::vector<std::string> names;
        std::string shown;
    } rows[] = {
        {{}, ""},
        {{"a.mov"}, "a.mov"},
        {{"a.mov", "b.mov", "c.mov"}, "a.mov, b.mov, c.mov"},
        {{accented, accented}, accented + ", " + accented},
        {{accented, accented, "c.mov"}, accented + ", " + accented + " …"},
        {{std::string(70, 'x') + ".mov", "b.mov"}, std::string(70, 'x') + ".mov …"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(names_that_fit(row.names), row.shown);
    }
}

}  // namespace
}  // namespace vc
