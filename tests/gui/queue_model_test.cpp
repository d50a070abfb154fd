// The list's model on its own, over a store of rows: what each row says as its item moves
// through a run.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>

#include "gui/queue_model.h"
#include "pipeline/engine/engine.h"

namespace {

// The fixed probe answer behind the expected texts: 30000/1001 frames a second shows as 29.97 fps,
// two channels as stereo, and 42 seconds as 0:42.
vc::SourceInfo readable_source() {
    vc::SourceInfo source;
    source.video = nlohmann::json::parse(
        R"({"streams":[{"index":0,"codec_name":"h264","width":1920,"height":1080,
            "r_frame_rate":"30000/1001","duration":"42.0"}]})");
    source.audio = nlohmann::json::parse(
        R"({"streams":[{"index":1,"codec_name":"aac","channels":2,"sample_rate":48000}]})");
    source.duration = 42;
    return source;
}

// Builds what a run reports for one item. The fixed 75 seconds is what the done row shows as 1:15.
// A result can be a converted file or a failure, since both convert to vc::Result, and cancelled
// is passed apart from it.
vc::ItemOutcome outcome_of(vc::ItemId id, vc::Result<vc::ConvertedFile> result,
                           bool cancelled = false) {
    vc::ItemOutcome outcome;
    outcome.id = id;
    outcome.result = std::move(result);
    outcome.cancelled = cancelled;
    outcome.seconds = 75;
    return outcome;
}

// One move in a row's life: act changes the store, and the other fields are what the model must
// then say about that row.
struct Step {
    const char* name;
    std::function<void(RowStore&, vc::ItemId)> act;
    RowState state;
    QString state_text;
    QString tool_tip;  // empty: not checked
};

// All steps act on one row in one store, so each starts from what the step before left behind.
// Moving or dropping a step can change what later ones should expect: "run again", for instance,
// shows plain "Waiting" only because "probed" came earlier.
TEST(QueueModelTest, RowsFollowTheirItemsThroughARun) {
    const std::string path = "/card/clip.mp4";
    // The row's state line shows only the file name from this path, while the tool tip gives the
    // whole path and then the check's sentence on a second line.
    const vc::ConvertedFile done{"/out/clip_DR_compatible.mov",
                                 std::nullopt,
                                 "Checked: DNxHR SQ 1920×1080, 29.97 fps constant.",
                                 {}};
    const Step steps[] = {
        {"added", [](RowStore&, vc::ItemId) {}, RowState::waiting, "Waiting · reading the file…",
         "/card/clip.mp4"},
        {"probed", [](RowStore& m, vc::ItemId id) { m.set_source_info(id, readable_source()); },
         RowState::waiting, "Waiting", ""},
        {"converting",
         [](RowStore& m, vc::ItemId id) {
             // The progress text is appended to the state's own word, giving "Converting 42 % —
             // 1:23 left". The next step sets only the state, and the old progress must no longer
             // show.
             m.set_state(id, RowState::converting);
             m.set_progress(id, "42 % — 1:23 left");
         },
         RowState::converting, "Converting 42 % — 1:23 left", ""},
        {"checking", [](RowStore& m, vc::ItemId id) { m.set_state(id, RowState::checking); },
         RowState::checking, "Checking the converted file…", ""},
        {"done", [&](RowStore& m, vc::ItemId id) { m.finish(id, outcome_of(id, done)); },
         RowState::done, "Done in 1:15: clip_DR_compatible.mov",
         "/out/clip_DR_compatible.mov\nChecked: DNxHR SQ 1920×1080, 29.97 fps constant."},
        {"run again", [](RowStore& m, vc::ItemId id) { m.reset(id, false); }, RowState::waiting,
         "Waiting", ""},
        {"failed",
         [&](RowStore& m, vc::ItemId id) {
             // The message starts with the source's path, as "/card/clip.mp4: No space left on
             // device". The state line drops that prefix because the row already names the file;
             // the tool tip keeps it whole.
             m.finish(id, outcome_of(id, vc::Failure{path + ": No space left on device"}));
         },
         RowState::failed, "Failed: No space left on device",
         "/card/clip.mp4: No space left on device"},
        {"retried", [](RowStore& m, vc::ItemId id) { m.reset(id, true); }, RowState::waiting,
         "Waiting · reading the file…", ""},
        {"read as damaged",
         [&](RowStore& m, vc::ItemId id) {
             // Only the video problem is filled in. Handing this to the store is enough to make
             // the row unreadable, with no call to set_state.
             vc::SourceInfo damaged;
             damaged.video_problem = path + ": Invalid data found when processing input";
             m.set_source_info(id, damaged);
         },
         RowState::unreadable, "Failed: Invalid data found when processing input",
         "/card/clip.mp4: Invalid data found when processing input"},
        {"cancelled",
         [](RowStore& m, vc::ItemId id) {
             // Passing false to reset keeps what was read from the file, while true, as in
             // "retried", puts the row back to "reading the file…".
             m.reset(id, false);
             m.set_state(id, RowState::downloading);
             // The outcome carries a failure as well as the cancelled flag. The flag wins: the row
             // reads "Cancelled", not "Failed: stopped".
             m.finish(id, outcome_of(id, vc::Failure{"stopped"}, true));
         },
         RowState::cancelled, "Cancelled", ""},
    };
    // The store is declared before the model that reads it, so it is also destroyed after it.
    // Later changes go to the store and are read back through the model.
    RowStore rows;
    QueueModel model(rows);
    const vc::ItemId id = rows.add({path, false});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(rows, id);
        const QModelIndex index = model.index(0);
        EXPECT_EQ(static_cast<RowState>(index.data(QueueModel::StateRole).toInt()), step.state);
        EXPECT_EQ(index.data(QueueModel::StateTextRole).toString(), step.state_text);
        // An empty expectation means the step doesn't check the tool tip, not that the tool tip
        // must be empty.
        if (!step.tool_tip.isEmpty()) {
            EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), step.tool_tip);
        }
        EXPECT_EQ(index.data(Qt::DisplayRole).toString(), "clip.mp4");
        // A screen reader hears the name and the state, then what the row is and how it ended.
        QString state = step.state_text;
        // Only the first letter changes, so "Waiting" is heard as "clip.mp4, waiting". This needs
        // every step's state text to be non-empty.
        state[0] = state[0].toLower();
        EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), "clip.mp4, " + state);
        const QString description = index.data(Qt::AccessibleDescriptionRole).toString();
        if (step.state == RowState::failed || step.state == RowState::unreadable ||
            step.state == RowState::done) {
            // Only the tool tip's first line is looked for: the output's path for a done row, the
            // whole message for a failed or unreadable one.
            EXPECT_TRUE(
                description.contains(index.data(Qt::ToolTipRole).toString().section('\n', 0, 0)))
                << description.toStdString();
        }
    }
}

// A clip from a card's subfolder says where in the tree it is, and the tool tip holds the whole
// of what a narrow row cuts short.
TEST(QueueModelTest, ShowsTheSubfolderAndTheWholePlanInTheToolTip) {
    RowStore rows;
    QueueModel model(rows);
    // The subfolder is given without a closing slash and the model adds one. The file added next
    // has no subfolder and must show nothing, not a lone slash.
    const vc::ItemId in_tree =
        rows.add({"/card/DCIM/100CANON/MVI_0001.MP4", false, "DCIM/100CANON"});
    const vc::ItemId chosen = rows.add({"/home/clip.mp4", false});
    rows.set_source_info(in_tree, readable_source());
    const QModelIndex row = model.index(model.index_of(in_tree));
    EXPECT_EQ(row.data(QueueModel::SubfolderRole).toString(), "DCIM/100CANON/");
    EXPECT_EQ(row.data(Qt::DisplayRole).toString(), "MVI_0001.MP4");
    EXPECT_EQ(row.data(Qt::ToolTipRole).toString(),
              "/card/DCIM/100CANON/MVI_0001.MP4\n" +
                  row.data(QueueModel::DescriptionRole).toString() + "\n" +
                  row.data(QueueModel::PlanRole).toString());
    EXPECT_EQ(model.index(model.index_of(chosen)).data(QueueModel::SubfolderRole).toString(), "");
}

// An address's row takes the downloaded file's name and says it is downloaded, then what the file
// is; run again, it is the address again.
TEST(QueueModelTest, ADownloadedAddressIsNamedAndDescribedAfterItsFile) {
    RowStore rows;
    QueueModel model(rows);
    const std::string address = "https://example.org/v";
    const vc::ItemId id = rows.add({address, true});
    // No row is added or removed after this, so the same index can be read again after each
    // change.
    const QModelIndex row = model.index(0);
    EXPECT_EQ(row.data(QueueModel::DescriptionRole).toString(),
              "Web address: downloaded when its turn comes");
    rows.set_state(id, RowState::downloading);
    rows.set_progress(id, "42 %");
    // From here "Downloaded" replaces the progress text, and the description stays empty until the
    // file itself has been read.
    rows.set_downloaded(id, "/out/A clip (1).mp4");
    EXPECT_EQ(row.data(Qt::DisplayRole).toString(), "A clip (1).mp4");
    EXPECT_EQ(row.data(QueueModel::StateTextRole).toString(), "Downloaded");
    EXPECT_EQ(row.data(QueueModel::DescriptionRole).toString(), "");
    EXPECT_TRUE(row.data(Qt::ToolTipRole).toString().startsWith(QString::fromStdString(address)));
    rows.set_source_info(id, readable_source());
    EXPECT_EQ(row.data(QueueModel::DescriptionRole).toString(),
              "H.264 1920×1080 29.97 fps · AAC stereo · 0:42");
    EXPECT_TRUE(row.data(QueueModel::PlanRole).toString().startsWith("→ DNxHR SQ"));

    // With true the row also forgets the downloaded file, so its name, description and plan all go
    // back.
    rows.reset(id, true);
    EXPECT_EQ(row.data(Qt::DisplayRole).toString(), QString::fromStdString(address));
    EXPECT_EQ(row.data(QueueModel::DescriptionRole).toString(),
              "Web address: downloaded when its turn comes");
    EXPECT_EQ(row.data(QueueModel::PlanRole).toString(), "");
}

TEST(QueueModelTest, DescribesAndPlansEachRowAndFollowsTheQuality) {
    RowStore rows;
    QueueModel model(rows);
    const vc::ItemId id = rows.add({"/card/clip.mp4", false});
    const vc::ItemId address = rows.add({"https://example.org/v", true});
    rows.set_source_info(id, readable_source());
    const QModelIndex row = model.index(model.index_of(id));
    EXPECT_EQ(row.data(QueueModel::DescriptionRole).toString(),
              "H.264 1920×1080 29.97 fps · AAC stereo · 0:42");
    // Only the start is compared, since an estimated size follows "about".
    EXPECT_TRUE(
        row.data(QueueModel::PlanRole).toString().startsWith("→ DNxHR SQ · PCM 16-bit · about "));

    // The spy is attached after the rows are set up, so it counts only what the quality change
    // sends: one signal, though the list holds two rows.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.set_quality("high");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(row.data(QueueModel::PlanRole).toString().startsWith("→ DNxHR HQ · "));
    EXPECT_EQ(model.index(model.index_of(address)).data(Qt::DisplayRole).toString(),
              "https://example.org/v");

    // Rows keep their ids when others go; a removed id is gone for good.
    const vc::ItemId third = rows.add({"/card/c.mp4", false});
    // Removing an id again returns false. The row numbers close up, so the third row moves from 2
    // to 1, yet its id stays and the next id counts on from it.
    EXPECT_TRUE(rows.remove(id));
    EXPECT_FALSE(rows.remove(id));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.index_of(third), 1);
    EXPECT_EQ(model.ids_in({RowState::waiting}), (std::vector<vc::ItemId>{address, third}));
    EXPECT_EQ(rows.add({"/card/d.mp4", false}, RowState::cancelled), third + 1);
    EXPECT_EQ(model.ids_in({RowState::cancelled}), (std::vector<vc::ItemId>{third + 1}));
    rows.clear();
    EXPECT_EQ(model.rowCount(), 0);
}

// Progress comes many times a second: a view hears only that the row's state line changed, and
// only when it did.
TEST(QueueModelTest, AProgressTickTellsTheViewOnlyOfTheStateLine) {
    RowStore rows;
    QueueModel model(rows);
    const vc::ItemId id = rows.add({"/card/clip.mp4", false});
    rows.set_source_info(id, readable_source());
    rows.set_state(id, RowState::converting);
    // Attached once the row is already converting, so only the two progress calls below can be
    // counted. The second repeats the first's text and must send nothing.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    rows.set_progress(id, "42 % — 1:23 left");
    rows.set_progress(id, "42 % — 1:23 left");
    ASSERT_EQ(changed.count(), 1);
    // Argument 2 of dataChanged is the list of changed roles. The accessible text is among them
    // because it repeats the state line.
    EXPECT_EQ(changed[0][2].value<QList<int>>(),
              (QList<int>{QueueModel::StateTextRole, Qt::AccessibleTextRole}));
    const QModelIndex row = model.index(0);
    EXPECT_EQ(row.data(QueueModel::StateTextRole).toString(), "Converting 42 % — 1:23 left");
    EXPECT_TRUE(row.data(QueueModel::PlanRole).toString().startsWith("→ DNxHR SQ"));
}

TEST(QueueModelTest, APlannedProxyJoinsTheRowsPlanAndSizeOnlyForTheKindThatTakesIt) {
    RowStore rows;
    QueueModel model(rows);
    const vc::ItemId id = rows.add({"/card/clip.mp4", false});
    rows.set_source_info(id, readable_source());
    const QModelIndex row = model.index(model.index_of(id));
    const QString plain = row.data(QueueModel::PlanRole).toString();
    const std::uintmax_t plain_bytes = model.bytes_to_write();

    model.set_proxy(vc::ProxySize::half);
    const QString with_proxy = row.data(QueueModel::PlanRole).toString();
    // Half of 1920×1080 is 960×540. The proxy and its own size estimate come after the unchanged
    // plan, and the bytes to write grow as well.
    EXPECT_TRUE(with_proxy.startsWith(plain + " + proxy 960×540 · about "))
        << with_proxy.toStdString();
    EXPECT_GT(model.bytes_to_write(), plain_bytes);

    // The proxy size is still set to half here; the kind alone takes it out of the plan. Going
    // back to "edit" with no proxy must restore the first plan and byte count exactly.
    model.set_kind(*vc::kind_named("upload"));
    EXPECT_FALSE(row.data(QueueModel::PlanRole).toString().contains("proxy"));
    model.set_kind(*vc::kind_named("edit"));
    model.set_proxy(vc::ProxySize::none);
    EXPECT_EQ(row.data(QueueModel::PlanRole).toString(), plain);
    EXPECT_EQ(model.bytes_to_write(), plain_bytes);
}

}  // namespace
