#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/engine/engine.h"
#include "pipeline/engine/job_item.h"
#include "pipeline/tools/progress.h"

// How far a run of several items has got, as the window's bar and status line tell it: fed what
// the engine reports of each item (several may download and encode at once), it works out the
// bar's fraction and caption, the time left and the status line. Plain values, no threads: the
// caller says what time it is.
namespace vc {

// "42 % — 1:23 left", or "42 %" while there is no estimate.
std::string progress_caption(double fraction, std::optional<double> seconds_left);

// `names` joined by ", " as far as they fit in about 60 characters, the first one always, and
// " …" after them when some were left out: "a.mov, b.mov …".
std::string names_that_fit(const std::vector<std::string>& names);

class RunProgress {
  public:
    using Clock = std::chrono::steady_clock;

    // What the bar shows: a fraction from 0 to 1, or a negative one while the end cannot be known
    // (the bar bounces), and the caption written on it.
    struct Bar {
        double fraction = 0;
        std::string caption;
        bool operator==(const Bar&) const = default;
    };

    // Forgets every item, the clock and the status line said: a new run.
    void clear();
    // Appends the item `id`, called `name` on the status line, whose media lasts `seconds` when
    // known. The items' order is the run's: "File 2 of 5" is the second.
    void add(ItemId id, std::string name, std::optional<double> seconds = std::nullopt);
    // The item `id` was known to fail before the run: it counts among the run's files but not on
    // the bar, and is over.
    void failed_before(ItemId id);
    // How long the item's media lasts, once it is known.
    void set_seconds(ItemId id, std::optional<double> seconds);
    // The item `id` is no longer part of the run (taken out).
    void remove(ItemId id);
    std::size_t size() const { return items_.size(); }

    // The engine's reports.
    void downloading(ItemId id);
    // Only a report with a fraction moves anything.
    void download_progress(ItemId id, const DownloadProgress& progress);
    // The item's encode stage began at `now`: the run's clock starts with the first one.
    void converting(ItemId id, Clock::time_point now);
    // Without a duration the encode cannot tell how far it has got.
    void encode_started(ItemId id, std::optional<double> duration);
    void encode_progress(ItemId id, const EncodeProgress& progress);
    void encode_ended(ItemId id);
    // Done, failed, stopped or skipped.
    void finished(const ItemOutcome& outcome);

    // The clock of the time left stands while the run is paused.
    void pause(Clock::time_point now);
    void resume(Clock::time_point now);
    bool paused() const { return paused_at_.has_value(); }

    // A run of one item shows that item: its download's or its encode's fraction and caption,
    // bouncing without one. A run of several shows the whole run, "35 % — 4:10 left · 3 of 12
    // done": each item weighs as long as its media lasts (one not known yet as much as the known
    // ones on average), those encoding by their own fraction, the time left at the speed so far.
    // While nothing encodes and one download has nothing before it that may still encode, that
    // download has the bar: "42 % — 1:23 left · 2 of 5", bouncing without a size.
    Bar bar(Clock::time_point now) const;

    // What the status line says when the items it names have changed since it last said
    // something; nothing otherwise, and nothing while none is named. It names what encodes:
    // "Converting video...", "File 2 of 5: clip.mp4 — Converting video..." or, with several at
    // once, "Converting 3 files: a.mov, b.mov …"; while nothing encodes, the download that has the
    // bar (and any others going on with it) in the same words.
    std::optional<std::string> status_change();

  private:
    enum class Stage { waiting, downloading, converting, encoded, finished };
    struct Item {
        ItemId id = 0;
        std::string name;
        std::optional<double> seconds;
        Stage stage = Stage::waiting;
        bool failed_before = false;
        // The last download report with a fraction, and the last encode report.
        std::optional<DownloadProgress> download;
        std::optional<EncodeProgress> encode;
        bool encode_without_duration = false;
        // An address that ended before its encoder started.
        bool download_failed = false;
    };
    struct RunWork {
        double done = 0;
        double total = 0;
    };

    Item* find(ItemId id);
    // Items in `stage`, in order.
    std::vector<const Item*> in_stage(Stage stage) const;
    // Whether no item before `item` may still encode.
    bool first_to_encode(const Item& item) const;
    // The downloads the bar and the status line follow while nothing encodes; empty when none
    // has nothing before it that may still encode.
    std::vector<const Item*> leading_downloads() const;
    std::optional<double> media_seconds(const Item& item) const;
    RunWork run_work() const;
    Bar item_bar(const Item& item) const;
    std::string run_caption(const RunWork& work, Clock::time_point now) const;
    // "File 2 of 5: clip.mp4 — text", or `text` alone in a run of one.
    std::string status_of(const Item& item, const std::string& text) const;
    std::size_t place_of(const Item& item) const;

    std::vector<Item> items_;
    // When the run's first encode began, and how long the run was paused since.
    std::optional<Clock::time_point> first_encode_at_;
    std::optional<Clock::time_point> paused_at_;
    Clock::duration paused_for_{};
    // The media seconds of the items whose encode has ended.
    double encoded_seconds_ = 0;
    // The items the status line last named, and whether they were downloading.
    std::vector<ItemId> named_;
    bool named_downloading_ = false;
};

}  // namespace vc
