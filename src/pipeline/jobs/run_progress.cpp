/*
 * Follows each item of a run through its stages and turns that into what a front end shows: a bar,
 * its caption and a status line. The run's events come in by item id and change only the stored
 * stage, progress and times; bar() works everything out afresh from these. status_change() also
 * remembers what it last named, so it speaks only when that changes. The time is passed in by the
 * caller, and pauses are taken out of it before the speed is measured. No lock is taken here, so
 * calls must not overlap.
 */
#include "pipeline/jobs/run_progress.h"

#include <algorithm>
#include <utility>

namespace vc {

namespace {

// How much of the status line the names of the files running at once may take, in characters.
constexpr std::size_t NAMES_WIDTH = 60;

std::size_t characters(const std::string& text) {
    // Every byte but UTF-8's continuation bytes begins a character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string several_text(const char* doing, const std::vector<const std::string*>& names) {
    std::vector<std::string> copies;
    for (const std::string* name : names) {
        copies.push_back(*name);
    }
    return std::string(doing) + " " + std::to_string(names.size()) +
           " files: " + names_that_fit(copies);
}

}  // namespace

// The percentage is cut, not rounded: 0.996 shows as 99 %, so 100 % waits for a fraction of 1.
std::string progress_caption(double fraction, std::optional<double> seconds_left) {
    std::string text = std::to_string(static_cast<int>(fraction * 100)) + " %";
    if (seconds_left) {
        text += " — " + format_clock(*seconds_left) + " left";
    }
    return text;
}

std::string names_that_fit(const std::vector<std::string>& names) {
    std::string text;
    std::size_t width = 0;
    std::size_t named = 0;
    for (const std::string& name : names) {
        const std::size_t more = (named > 0 ? 2 : 0) + characters(name);
        // The 2 is the ", " before each name but the first. Names of 30 and 28 characters just fit
        // (30 + 2 + 28 = 60). The first name is taken however long it is, so the text never
        // consists of the ellipsis alone.
        if (named > 0 && width + more > NAMES_WIDTH) {
            break;
        }
        text += (named > 0 ? ", " : "") + name;
        width += more;
        ++named;
    }
    return named < names.size() ? text + " …" : text;
}

void RunProgress::clear() {
    *this = RunProgress();
}

void RunProgress::add(ItemId id, std::string name, std::optional<double> seconds) {
    Item item;
    item.id = id;
    item.name = std::move(name);
    item.seconds = seconds;
    items_.push_back(std::move(item));
}

// Null for an id that is not in the list, which makes events about a removed item do nothing. The
// pointer goes into items_, so it holds only until the next add or remove.
RunProgress::Item* RunProgress::find(ItemId id) {
    const auto at = std::find_if(items_.begin(), items_.end(),
                                 [id](const Item& item) { return item.id == id; });
    return at == items_.end() ? nullptr : &*at;
}

// The item counts as over for the order of the encodes, but run_work and run_caption leave it out
// of their totals.
void RunProgress::failed_before(ItemId id) {
    if (Item* item = find(id)) {
        item->failed_before = true;
        item->stage = Stage::finished;
    }
}

void RunProgress::set_seconds(ItemId id, std::optional<double> seconds) {
    if (Item* item = find(id)) {
        item->seconds = seconds;
    }
}

// What the item added to encoded_seconds_ stays: that work was done in the time measured, so the
// speed still rests on it.
void RunProgress::remove(ItemId id) {
    std::erase_if(items_, [id](const Item& item) { return item.id == id; });
}

void RunProgress::downloading(ItemId id) {
    if (Item* item = find(id)) {
        item->stage = Stage::downloading;
    }
}

void RunProgress::download_progress(ItemId id, const DownloadProgress& progress) {
    // A report without a fraction is dropped, keeping the last known one; item_bar reads the
    // fraction without checking it.
    if (Item* item = find(id); item != nullptr && progress.fraction) {
        item->download = progress;
    }
}

void RunProgress::converting(ItemId id, Clock::time_point now) {
    if (Item* item = find(id)) {
        item->stage = Stage::converting;
        item->encode.reset();
        // Set by the run's first encode alone; the speed of the whole run is measured from here.
        if (!first_encode_at_) {
            first_encode_at_ = now;
        }
    }
}

void RunProgress::encode_started(ItemId id, std::optional<double> duration) {
    if (Item* item = find(id)) {
        item->encode_without_duration = !duration;
    }
}

void RunProgress::encode_progress(ItemId id, const EncodeProgress& progress) {
    if (Item* item = find(id)) {
        item->encode = progress;
    }
}

void RunProgress::encode_ended(ItemId id) {
    Item* item = find(id);
    // Each item adds its seconds once, even if its end is reported again or comes after
    // finished().
    if (item == nullptr || item->stage == Stage::encoded || item->stage == Stage::finished) {
        return;
    }
    item->stage = Stage::encoded;
    encoded_seconds_ += media_seconds(*item).value_or(0);
}

void RunProgress::finished(const ItemOutcome& outcome) {
    if (Item* item = find(outcome.id)) {
        item->stage = Stage::finished;
        // An address whose encoder never started has no encode to show, and item_bar leaves its
        // bar empty.
        item->download_failed = outcome.item.is_address && !outcome.encoder_started;
    }
}

void RunProgress::pause(Clock::time_point now) {
    if (!paused_at_) {
        paused_at_ = now;
    }
}

void RunProgress::resume(Clock::time_point now) {
    if (!paused_at_) {
        return;
    }
    // Only the part of a pause after the first encode began is taken off, as the time spent is
    // counted from there. Paused at 10 s, first encode at 12 s, resumed at 20 s: 8 s are added,
    // not 10.
    if (first_encode_at_) {
        paused_for_ += now - std::max(*paused_at_, *first_encode_at_);
    }
    paused_at_.reset();
}

std::vector<const RunProgress::Item*> RunProgress::in_stage(Stage stage) const {
    std::vector<const Item*> found;
    for (const Item& item : items_) {
        if (item.stage == stage) {
            found.push_back(&item);
        }
    }
    return found;
}

// Whether every item before this one has left the encoder behind. Items are told apart by address,
// so `item` must be an element of items_, not a copy.
bool RunProgress::first_to_encode(const Item& item) const {
    for (const Item& earlier : items_) {
        if (&earlier == &item) {
            return true;
        }
        if (earlier.stage != Stage::encoded && earlier.stage != Stage::finished) {
            return false;
        }
    }
    return true;
}

// The downloads the run is waiting for: none while something is converting, and none while an item
// before the first download has still to be encoded.
std::vector<const RunProgress::Item*> RunProgress::leading_downloads() const {
    if (!in_stage(Stage::converting).empty()) {
        return {};
    }
    std::vector<const Item*> downloads = in_stage(Stage::downloading);
    if (downloads.empty() || !first_to_encode(*downloads.front())) {
        return {};
    }
    return downloads;
}

std::optional<double> RunProgress::media_seconds(const Item& item) const {
    if (!item.seconds || *item.seconds <= 0) {
        return std::nullopt;
    }
    return item.seconds;
}

// Weighs items by their media seconds, one of unknown length by the average of the known ones.
// With 60 s, 120 s and unknown, the weights are 60, 120 and 90, 270 in all; the first encoded and
// the second halfway make 60 + 60 = 120 done, or 44 %.
RunProgress::RunWork RunProgress::run_work() const {
    double known = 0;
    std::size_t known_count = 0;
    for (const Item& item : items_) {
        if (const std::optional<double> seconds = media_seconds(item);
            seconds && !item.failed_before) {
            known += *seconds;
            ++known_count;
        }
    }
    // With no length known, every item weighs 1 and the bar simply counts items.
    const double average = known_count > 0 ? known / static_cast<double>(known_count) : 1.0;
    RunWork work;
    for (const Item& item : items_) {
        if (item.failed_before) {
            continue;
        }
        const double weight = media_seconds(item).value_or(average);
        work.total += weight;
        // An item counts whole once its encode is over (its check may still run) or it has ended.
        if (item.stage == Stage::encoded || item.stage == Stage::finished) {
            work.done += weight;
        } else if (item.stage == Stage::converting && item.encode) {
            work.done += weight * item.encode->fraction;
        }
    }
    work.done = std::min(work.done, work.total);
    return work;
}

std::string RunProgress::run_caption(const RunWork& work, Clock::time_point now) const {
    const double fraction = work.total > 0 ? work.done / work.total : 0.0;
    std::string text = std::to_string(static_cast<int>(fraction * 100)) + " %";
    // The speed so far: media seconds encoded for each second since the first encode began.
    double encoded = encoded_seconds_;
    std::size_t done = 0;
    std::size_t counted = 0;
    for (const Item& item : items_) {
        // Only media really encoded counts towards the speed. An item that ended without
        // encode_ended moves the bar, but does not make the encoder look faster.
        if (item.stage == Stage::converting && item.encode) {
            encoded += media_seconds(item).value_or(0) * item.encode->fraction;
        }
        if (!item.failed_before) {
            ++counted;
            // Stricter than the percentage: an item whose encode is over but which has not
            // finished is not yet "done".
            done += item.stage == Stage::finished ? 1 : 0;
        }
    }
    if (first_encode_at_ && encoded > 0 && work.done < work.total) {
        // The pause still going on, which resume() has not yet added to paused_for_; without it
        // the time left would grow during a pause.
        const auto paused_now =
            paused_at_ ? now - std::max(*paused_at_, *first_encode_at_) : Clock::duration{};
        const std::chrono::duration<double> spent =
            now - *first_encode_at_ - paused_for_ - paused_now;
        if (spent.count() >= 1) {
            // With 150 s of media to go and 120 s encoded in 60 s, 150 * 60 / 120 gives 75 s left.
            const double left = (work.total - work.done) * spent.count() / encoded;
            text += " — " + format_clock(left) + " left";
        }
    }
    return text + " · " + std::to_string(done) + " of " + std::to_string(counted) + " done";
}

// A fraction of -1 means that work is under way but how far it has come is not known.
RunProgress::Bar RunProgress::item_bar(const Item& item) const {
    switch (item.stage) {
        case Stage::waiting:
            return {0, ""};
        case Stage::downloading:
            if (item.download) {
                return {*item.download->fraction,
                        progress_caption(*item.download->fraction, item.download->seconds_left)};
            }
            return {-1, ""};
        case Stage::finished:
            if (item.download_failed) {
                return {0, ""};
            }
            // A finished item keeps the bar its encode last reached.
            [[fallthrough]];
        case Stage::converting:
        case Stage::encoded:
            if (item.encode_without_duration) {
                return {-1, ""};
            }
            if (item.encode) {
                return {item.encode->fraction,
                        progress_caption(item.encode->fraction, item.encode->seconds_left)};
            }
            return {0, ""};
    }
    return {};
}

RunProgress::Bar RunProgress::bar(Clock::time_point now) const {
    if (items_.empty()) {
        return {0, ""};
    }
    if (items_.size() == 1) {
        return item_bar(items_.front());
    }
    // A single download that holds up the encoder is shown by itself; with several, or with an
    // encode running, the bar is the whole run's.
    if (const std::vector<const Item*> downloads = leading_downloads(); downloads.size() == 1) {
        Bar shown = item_bar(*downloads.front());
        shown.caption += " · " + std::to_string(place_of(*downloads.front())) + " of " +
                         std::to_string(items_.size());
        return shown;
    }
    const RunWork work = run_work();
    return {work.total > 0 ? work.done / work.total : 0.0, run_caption(work, now)};
}

std::size_t RunProgress::place_of(const Item& item) const {
    // Counted from 1, by the item's position in items_, so a copy of an item must not be passed.
    return static_cast<std::size_t>(&item - items_.data()) + 1;
}

std::string RunProgress::status_of(const Item& item, const std::string& text) const {
    if (items_.size() <= 1) {
        return text;
    }
    return "File " + std::to_string(place_of(item)) + " of " + std::to_string(items_.size()) +
           ": " + item.name + " — " + text;
}

std::optional<std::string> RunProgress::status_change() {
    std::vector<const Item*> named = in_stage(Stage::converting);
    const bool downloading = named.empty();
    if (downloading) {
        named = leading_downloads();
    }
    std::vector<ItemId> ids;
    std::vector<const std::string*> names;
    for (const Item* item : named) {
        ids.push_back(item->id);
        names.push_back(&item->name);
    }
    // With nothing named before or now, the kind of work does not matter.
    if (ids == named_ && (ids.empty() || downloading == named_downloading_)) {
        return std::nullopt;
    }
    named_ = ids;
    named_downloading_ = downloading;
    // The empty list has been remembered above, so the same item is announced again if it comes
    // back.
    if (named.empty()) {
        return std::nullopt;
    }
    if (named.size() == 1) {
        return status_of(*named.front(),
                         downloading ? "Downloading video..." : "Converting video...");
    }
    return several_text(downloading ? "Downloading" : "Converting", names);
}

}  // namespace vc
