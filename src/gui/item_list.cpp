/*
 * Fills the window's list and learns about its items without holding up the event thread. The rows
 * live in the RunController: an added local file gets its row first, then a probe, and a probe
 * that finds video leads to a picture grab. Probes, pictures, card reads and looks for outputs
 * share one pool, while reads of chosen entries and restores take turns on a single thread. Work
 * off the event thread gives back a closure or a result, and the rows and counters are touched
 * when that arrives on the event thread. Two counters tell whether a read's answer still fits the
 * list.
 */
#include "gui/item_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "gui/card_offer.h"
#include "gui/queue_view.h"
#include "gui/run_controller.h"
#include "pipeline/base/naming.h"
#include "pipeline/jobs/conversion_recipe.h"
#include "pipeline/jobs/recording_items.h"
#include "pipeline/media/probe.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/preview.h"
#include "pipeline/sources/recordings.h"

namespace {

// Two at a time: enough to describe a card's worth of clips in a moment on a small machine while
// a conversion has the rest.
constexpr std::size_t PROBE_THREADS = 2;

std::string to_std(const QString& text) {
    return text.toStdString();
}

// "<file>: No such file" for the first of the item's files that is not there, or nothing.
std::optional<std::string> missing_file(const vc::JobItem& item) {
    // A recording needs all of its parts; an item with no more than one part is looked for by its
    // source.
    const std::vector<std::string> files =
        item.parts.size() > 1 ? item.parts : std::vector<std::string>{item.source};
    for (const std::string& file : files) {
        if (std::error_code ec; !std::filesystem::is_regular_file(file, ec)) {
            // `ec` is clear when something else, such as a directory, stands at the path; the
            // fixed words serve then.
            return file + ": " + (ec ? ec.message() : std::string("No such file"));
        }
    }
    return std::nullopt;
}

// The output in `item`'s way, when one stands there, and the name the run would take instead.
std::optional<EarlierOutput> earlier_output(const vc::JobItem& item, const std::string& output_dir,
                                            const vc::OutputKind& kind) {
    const std::string planned = vc::planned_output(item, output_dir, kind);
    struct stat status {};
    // lstat() does not follow links, so a symbolic link with the planned name is in the way even
    // when its target is gone.
    if (::lstat(planned.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // Its change time is when it got its name: an output's modification time is its recording's.
    const auto written = std::chrono::sys_seconds(std::chrono::seconds(status.st_ctim.tv_sec));
    return EarlierOutput{planned, written, vc::first_free_path(planned)};
}

}  // namespace

ItemList::ItemList(RunController* run, QObject* parent)
    : QObject(parent),
      run_(run),
      pool_(PROBE_THREADS, Executor::AtEnd::stop),
      reader_(1, Executor::AtEnd::stop) {
    // A downloaded video is described as a chosen file is.
    connect(run_, &RunController::itemDownloaded, this, [this](vc::ItemId id, const QString& path) {
        // No parts are given, so probe() reads the path as a single file.
        probe(id, vc::JobItem{to_std(path), false});
    });
}

// The executors are the last members and so go first: each requests a stop and joins its threads
// while the other members still stand. Callbacks posted by then are dropped when the QObject base
// deletes its children, the receiver among them.
ItemList::~ItemList() = default;

std::size_t ItemList::add_files(const std::vector<vc::JobItem>& items) {
    return add(items);
}

void ItemList::clear() {
    if (!run_->isRunning()) {
        replace_all();
    }
}

void ItemList::replace_all() {
    // A read on reader_ is not interrupted by this; its answer is refused later, when
    // read_in_turn() finds the count changed.
    ++replaced_;
    // The rows they were for are going.
    pool_.drop_queued();
    run_->clear();
}

std::size_t ItemList::add(const std::vector<vc::JobItem>& items) {
    if (!run_->isRunning()) {
        // Counted before the items are looked at, so a choice whose files were all listed already
        // counts too.
        ++added_;
    }
    std::set<std::string> listed;
    for (const QueueRow& row : run_->rows().rows()) {
        if (!row.item.is_address) {
            listed.insert(row.item.source);
        }
    }
    std::size_t left_out = 0;
    for (const vc::JobItem& item : items) {
        // insert() fails for a source already in a row and for one met earlier in `items`: a, b, a
        // into an empty list leaves out one. Addresses are not compared.
        if (!item.is_address && !listed.insert(item.source).second) {
            ++left_out;
            continue;
        }
        probe(run_->add(item), item);
    }
    return left_out;
}

void ItemList::read_entries(const QStringList& entries, bool join_recordings,
                            std::function<void(const EntriesRead&)> done) {
    read_in_turn([this, entries, join_recordings,
                  done = std::move(done)](std::stop_token stop) -> std::function<void()> {
        EntriesRead read;
        for (const QString& entry : entries) {
            const std::string path = to_std(entry);
            std::error_code ec;
            // status() follows links, so a link to a file or folder is taken as what it points to.
            const std::filesystem::file_status status = std::filesystem::status(path, ec);
            if (std::filesystem::is_regular_file(status)) {
                read.items.push_back({path, false});
            }
            if (std::filesystem::is_other(status)) {
                // A FIFO, a socket, a device: refused here, as no probe could read it.
                if (const auto unreadable = vc::unreadable_source(path)) {
                    read.problems.push_back(unreadable->reason);
                }
            }
            if (!std::filesystem::is_directory(status)) {
                continue;
            }
            vc::FolderItems folder = vc::items_of_folder(path, true, stop);
            vc::FolderVideos& found = folder.found;
            for (std::string& line : vc::unreadable_summary(found.unreadable)) {
                read.problems.push_back(std::move(line));
            }
            read.already_converted += found.already_converted;
            std::move(folder.items.begin(), folder.items.end(), std::back_inserter(read.items));
            std::move(found.problems.begin(), found.problems.end(),
                      std::back_inserter(read.problems));
        }
        // The files a camera split one recording into become one row.
        if (join_recordings) {
            // Done after the loop, over everything read, so that files of one recording chosen as
            // separate entries can still be joined.
            vc::RecordingItems joined = vc::join_recordings(read.items, stop);
            read.items = std::move(joined.items);
            std::move(joined.warnings.begin(), joined.warnings.end(),
                      std::back_inserter(read.problems));
        }
        // The rows go in before `done` is called, so it gets the number left out and finds the
        // list already filled. It is called even when nothing was found.
        return [this, done, read = std::move(read)]() mutable {
            if (!read.items.empty()) {
                read.already_listed = add(read.items);
            }
            done(read);
        };
    });
}

void ItemList::read_card(const QString& mount_point,
                         std::function<void(const CardContents&)> found) {
    run_on_pool([mount_point,
                 found = std::move(found)](std::stop_token stop) -> std::function<void()> {
        const std::string top = to_std(mount_point);
        CardContents card;
        if (!vc::is_card_folder(top)) {
            // A filesystem that is no card still gets an answer, with empty contents.
            return [found, card = std::move(card)] { found(card); };
        }
        // Earlier outputs written onto the card are not clips to offer.
        const std::vector<std::string> files = vc::videos_to_convert_under(top, stop).files;
        for (const std::string& clip : files) {
            if (stop.stop_requested()) {
                // The contents are incomplete here, so an empty closure is returned and `found` is
                // not called.
                return {};
            }
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(clip, ec);
            // On failure file_size() returns the largest value of its type, which would wrap the
            // sum; such a clip adds 0.
            card.bytes += ec ? 0 : size;
            card.clips.append(QString::fromStdString(clip));
        }
        for (vc::Recording& recording : vc::recordings_among(files, vc::continues_by_look(stop))) {
            card.recordings.push_back(std::move(recording.parts));
        }
        return [found, card = std::move(card)] { found(card); };
    });
}

void ItemList::run_on_pool(std::function<std::function<void()>(std::stop_token stop)> work) {
    // `work` runs on a pool thread, and the closure it returns is called here on the event thread.
    // An empty one means there is nothing to hand over, and calling it would throw.
    run_then_callback(pool_, this, std::move(work), [](const std::function<void()>& then) {
        if (then) {
            then();
        }
    });
}

void ItemList::read_in_turn(std::function<std::function<void()>(std::stop_token stop)> work,
                            bool after_no_adds, std::function<void()> dropped) {
    // The counters are captured at the time of asking and compared when the answer arrives. A read
    // asked for at replaced_ 3 is refused once clear() has made it 4. With `after_no_adds` a
    // changed added_ refuses it too, and the rows that an earlier read adds outside a run count as
    // such a change.
    run_then_callback(reader_, this, std::move(work),
                      [this, replaced = replaced_, added = added_, after_no_adds,
                       dropped = std::move(dropped)](const std::function<void()>& then) {
                          // This return comes before the counters are compared, so `dropped` does
                          // not run for an empty closure either.
                          if (!then) {
                              return;
                          }
                          if (replaced == replaced_ && (!after_no_adds || added == added_)) {
                              then();
                          } else if (dropped) {
                              dropped();
                          }
                      });
}

void ItemList::set_addresses(const QStringList& addresses) {
    replace_all();
    for (const QString& address : addresses) {
        // Not probed: there is no local file to read until itemDownloaded names one.
        run_->add({to_std(address), true});
    }
}

void ItemList::look_for_outputs(const std::vector<std::pair<vc::ItemId, vc::JobItem>>& rows,
                                const std::string& output_dir, const vc::OutputKind& kind) {
    // Noted at the time of asking, so that a later look overwrites them and the answer of the
    // older one finds a mismatch.
    outputs_dir_ = output_dir;
    // Kept and compared by address, and read on the pool through the same pointer: `kind` must be
    // a lasting object that outlives the look, and an equal copy of it would count as another
    // kind.
    outputs_kind_ = &kind;
    run_on_pool(
        [this, rows, output_dir, kind = &kind](std::stop_token stop) -> std::function<void()> {
            std::vector<std::pair<vc::ItemId, std::optional<EarlierOutput>>> found;
            for (const auto& [id, item] : rows) {
                if (stop.stop_requested()) {
                    return {};
                }
                // Rows with no output in the way are reported as well, with nothing as their
                // value, so the controller hears of every row looked at.
                found.emplace_back(id, earlier_output(item, output_dir, *kind));
            }
            return [this, output_dir, kind, found = std::move(found)] {
                if (output_dir != outputs_dir_ || kind != outputs_kind_) {
                    return;
                }
                for (const auto& [id, output] : found) {
                    run_->set_earlier_output(id, output);
                }
            };
        });
}

void ItemList::read_again(const std::vector<vc::ItemId>& ids) {
    for (const vc::ItemId id : ids) {
        // An id whose row has gone gives null and is passed over. probe() copies the path and
        // parts it needs, so the row need not outlast this call.
        if (const QueueRow* row = run_->rows().row(id); row != nullptr && !row->item.is_address) {
            probe(id, row->item);
        }
    }
}

void ItemList::restore(const std::vector<vc::JobItem>& items,
                       std::function<void(std::optional<std::size_t> waiting)> done) {
    // Asked for with `after_no_adds`, so a choice the user makes while the files are looked for
    // wins, and `done` then gets nothing instead of a number.
    read_in_turn(
        [this, items, done](std::stop_token) -> std::function<void()> {
            // Why each local item cannot be converted; empty for those whose files are all there.
            std::vector<std::string> missing;
            for (const vc::JobItem& item : items) {
                // One entry per item, addresses included, so that missing[i] belongs to items[i]
                // below.
                missing.push_back(item.is_address ? std::string()
                                                  : missing_file(item).value_or(std::string()));
            }
            return [this, items, done, missing = std::move(missing)] {
                std::size_t waiting = 0;
                for (std::size_t i = 0; i < items.size(); ++i) {
                    // Straight to the controller instead of through add(): no item is left out as
                    // a duplicate, and added_ does not change.
                    const vc::ItemId id = run_->add(items[i]);
                    if (!missing[i].empty()) {
                        // The row stays in its place but is neither counted nor probed. Of an
                        // address, a file that is there and one that is gone, three rows are made,
                        // `waiting` is 2 and one probe starts.
                        run_->mark_failed(id, missing[i]);
                        continue;
                    }
                    ++waiting;
                    if (!items[i].is_address) {
                        probe(id, items[i]);
                    }
                }
                done(waiting);
            };
        },
        true, [done] { done(std::nullopt); });
}

void ItemList::probe(vc::ItemId id, const vc::JobItem& item) {
    run_then_callback(
        pool_, this,
        [path = item.source, parts = item.parts](std::stop_token stop) {
            // An exception leaving the work would end the process from a pool thread. Turned into
            // a description that holds just the problem, it reaches the row by the same way as any
            // other answer.
            try {
                return parts.size() > 1 ? vc::probe_recording(parts, false, stop)
                                        : vc::probe_source(path, false, stop);
            } catch (const std::exception& e) {
                vc::SourceInfo source;
                source.video_problem = e.what();
                return source;
            }
        },
        [this, id, path = item.source, parts = item.parts.size()](const vc::SourceInfo& source) {
            run_->described(id, source);
            // The row may have been removed while the probe ran; no picture is grabbed for it
            // then.
            if (vc::video_stream_of(source) != nullptr && run_->rows().row(id) != nullptr) {
                // The duration is that of the whole recording, but the picture comes from one
                // file, so the tenth is divided by the number of parts: 600 seconds in 3 parts
                // give 600 / 10 / 3 = 20 seconds. The lower bound of 1 keeps an item without parts
                // from dividing by zero.
                grab_picture(id, path,
                             vc::source_video_duration(source) / 10 /
                                 static_cast<double>(std::max<std::size_t>(parts, 1)));
            }
        });
}

void ItemList::grab_picture(vc::ItemId id, const std::string& path, double at) {
    run_then_callback(
        pool_, this,
        [path, at](std::stop_token stop) {
            auto png = vc::grab_frame_png(path, at, QueueRowDelegate::picture_width,
                                          QueueRowDelegate::picture_height, stop);
            // A seek into a stream with one key frame (a short MPEG-TS or -PS clip) finds nothing
            // to decode: the first frame is better than no picture.
            if (!png && at > 0 && !stop.stop_requested()) {
                // Tried only when the first grab was not at 0 already, as it would repeat the same
                // attempt, and not after a stop, which may be why that grab failed.
                png = vc::grab_frame_png(path, 0, QueueRowDelegate::picture_width,
                                         QueueRowDelegate::picture_height, stop);
            }
            return png;
        },
        [this, id](vc::Result<std::string> png) {
            // A failed grab is not reported; the row just gets no picture.
            if (png) {
                run_->set_picture(id, std::move(*png));
            }
        });
}
