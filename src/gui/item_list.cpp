#include "gui/item_list.h"

#include <QByteArray>
#include <QPixmap>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <system_error>
#include <utility>

#include "gui/conversion_queue.h"
#include "gui/dispatch.h"
#include "gui/queue_model.h"
#include "gui/queue_view.h"
#include "gui/task_pool.h"
#include "pipeline/config.h"
#include "pipeline/inputs.h"
#include "pipeline/jobs.h"
#include "pipeline/preview.h"
#include "pipeline/probe.h"

namespace {

// Two at a time: enough to describe a card's worth of clips in a moment on a small machine while
// a conversion has the rest.
constexpr std::size_t PROBE_THREADS = 2;

std::string to_std(const QString& text) {
    return text.toStdString();
}

}  // namespace

ItemList::ItemList(QueueModel* model, ConversionQueue* queue, std::string saved_run_path,
                   QObject* parent)
    : QObject(parent),
      model_(model),
      queue_(queue),
      calls_(new EventThreadCalls(this)),
      saved_run_path_(std::move(saved_run_path)),
      pool_(std::make_unique<TaskPool>(PROBE_THREADS)) {}

ItemList::~ItemList() = default;

void ItemList::add_files(const std::vector<vc::JobItem>& items) {
    const bool joining = queue_->isRunning() && !stopping_;
    if (!queue_->isRunning()) {
        // A new choice replaces the last: its probes are no longer wanted.
        pool_->drop_queued();
        pending_.clear();
        model_->clear();
    }
    for (const vc::JobItem& item : items) {
        const vc::ItemId id = model_->add(item);
        probe(id, item.source);
        if (joining) {
            pending_.push_back(id);
        }
    }
    if (joining) {
        queue_->set_more_coming(pending_.size());
    }
}

void ItemList::read_entries(const QStringList& entries,
                            std::function<void(const EntriesRead&)> done) {
    run_on_pool([entries, done = std::move(done)](std::stop_token stop) -> std::function<void()> {
        EntriesRead read;
        for (const QString& entry : entries) {
            const std::string path = to_std(entry);
            std::error_code ec;
            if (!std::filesystem::is_directory(path, ec)) {
                read.items.push_back({path, false});
                continue;
            }
            vc::FolderVideos found = vc::videos_to_convert_under(path, stop);
            read.already_converted += found.already_converted;
            for (std::string& file : found.files) {
                std::string subfolder = vc::subfolder_of(file, path);
                read.items.push_back({std::move(file), false, std::move(subfolder)});
            }
            std::move(found.problems.begin(), found.problems.end(),
                      std::back_inserter(read.problems));
        }
        return [done, read = std::move(read)] { done(read); };
    });
}

void ItemList::run_on_pool(std::function<std::function<void()>(std::stop_token stop)> work) {
    pool_->submit([calls = calls_, work = std::move(work)](std::stop_token stop) {
        std::function<void()> then = work(stop);
        if (then && !stop.stop_requested()) {
            calls->post(std::move(then));
        }
    });
}

void ItemList::set_addresses(const QStringList& addresses) {
    pool_->drop_queued();
    model_->clear();
    for (const QString& address : addresses) {
        model_->add({to_std(address), true});
    }
}

void ItemList::ready_again(const std::vector<vc::ItemId>& ids, bool read_unreadable) {
    for (const vc::ItemId id : ids) {
        const QueueRow* row = model_->row(id);
        if (row == nullptr || row->state == RowState::waiting ||
            (row->state == RowState::unreadable && !read_unreadable)) {
            continue;
        }
        const bool read_again = row->state != RowState::cancelled;
        model_->reset(id, read_again);
        if (read_again && !row->item.is_address) {
            probe(id, row->item.source);
        }
    }
}

void ItemList::begin_run(const std::vector<vc::ItemId>& ids, vc::SavedRun choices) {
    run_choices_ = std::move(choices);
    run_choices_.items.clear();
    stopping_ = false;
    pending_.assign(ids.begin(), ids.end());
    saved_items_.reset();
    keep_unfinished_items();
    // May end the run at once when every item is known to fail.
    feed_run();
}

void ItemList::stop_feeding() {
    stopping_ = true;
    pending_.clear();
}

void ItemList::run_ended() {
    vc::forget_run(saved_run_path_);
    saved_items_.reset();
    stopping_ = false;
    pending_.clear();
}

bool ItemList::remove(const std::vector<vc::ItemId>& ids) {
    const bool running = queue_->isRunning();
    bool removed = false;
    for (const vc::ItemId id : ids) {
        const QueueRow* row = model_->row(id);
        if (row == nullptr) {
            continue;
        }
        const auto pending = std::find(pending_.begin(), pending_.end(), id);
        bool may_go = !running || is_finished(row->state);
        if (!may_go && pending != pending_.end()) {
            pending_.erase(pending);
            may_go = true;
        }
        // The item the run has taken already stays.
        may_go = may_go || (row->state == RowState::waiting && queue_->remove(id));
        if (may_go) {
            model_->remove(id);
            removed = true;
        }
    }
    if (removed && running) {
        feed_run();
    }
    return removed;
}

std::optional<vc::SavedRun> ItemList::interrupted_run() const {
    return vc::load_run(saved_run_path_);
}

std::size_t ItemList::restore(const vc::SavedRun& run) {
    run_choices_ = run;
    run_choices_.items.clear();
    std::size_t waiting = 0;
    for (const vc::JobItem& item : run.items) {
        const vc::ItemId id = model_->add(item);
        if (item.is_address) {
            ++waiting;
            continue;
        }
        if (std::error_code ec; !std::filesystem::is_regular_file(item.source, ec)) {
            vc::ItemOutcome outcome;
            outcome.id = id;
            outcome.item = item;
            outcome.result =
                vc::Failure{item.source + ": " + (ec ? ec.message() : std::string("No such file"))};
            model_->finish(id, outcome);
            continue;
        }
        ++waiting;
        probe(id, item.source);
    }
    saved_items_ = run.items;
    keep_unfinished_items();
    return waiting;
}

void ItemList::keep_unfinished_items() {
    // Outside a run only the items of an interrupted one are kept, until a run ends them.
    if (!queue_->isRunning() && !saved_items_) {
        return;
    }
    std::vector<vc::JobItem> items;
    for (const QueueRow& row : model_->rows()) {
        if (!is_finished(row.state)) {
            items.push_back(row.item);
        }
    }
    const auto same = [](const vc::JobItem& a, const vc::JobItem& b) {
        return a.source == b.source && a.is_address == b.is_address &&
               a.output_subdir == b.output_subdir;
    };
    // Progress changes the rows ten times a second; the file only changes with the items.
    if (saved_items_ &&
        std::equal(items.begin(), items.end(), saved_items_->begin(), saved_items_->end(), same)) {
        return;
    }
    if (items.empty() && !queue_->isRunning()) {
        // The user has taken the interrupted run's items out of the list.
        vc::forget_run(saved_run_path_);
        saved_items_.reset();
        return;
    }
    vc::SavedRun run = run_choices_;
    run.items = items;
    if (const std::string problem = vc::save_run(run, saved_run_path_); !problem.empty()) {
        std::cerr << "Warning: The queue cannot be kept for after a crash: " << problem
                  << std::endl;
    }
    saved_items_ = std::move(items);
}

void ItemList::probe(vc::ItemId id, const std::string& path) {
    pool_->submit([this, pool = pool_.get(), calls = calls_, id, path](std::stop_token stop) {
        vc::SourceInfo source;
        try {
            source = vc::probe_source(path, false, stop);
        } catch (const std::exception& e) {
            source.video.reset();
            source.video_problem = e.what();
        }
        if (stop.stop_requested()) {
            return;
        }
        calls->post([this, id, source] { probed(id, source); });
        if (vc::video_stream_of(source) == nullptr) {
            return;
        }
        // Pictures queue behind the probes of the files chosen with this one, so that every row
        // says what it is before the first picture is made.
        const double at = vc::source_video_duration(source) / 10;
        pool->submit([this, calls, id, path, at](std::stop_token grab_stop) {
            // A tenth of the way in is past the black of a fade-in and the slate of a camera.
            const auto png = vc::grab_frame_png(path, at, QueueRowDelegate::picture_width,
                                                QueueRowDelegate::picture_height, grab_stop);
            if (png) {
                calls->post([this, id, bytes = QByteArray::fromStdString(*png)] {
                    QPixmap picture;
                    if (picture.loadFromData(bytes, "PNG")) {
                        model_->set_picture(id, picture);
                    }
                });
            }
        });
    });
}

void ItemList::probed(vc::ItemId id, const vc::SourceInfo& source) {
    const QueueRow* row = model_->row(id);
    // Taken out, or chosen again since this probe started.
    if (row == nullptr || row->source) {
        return;
    }
    model_->set_source(id, source);
    if (std::find(pending_.begin(), pending_.end(), id) != pending_.end()) {
        feed_run();
    }
}

void ItemList::feed_run() {
    while (!pending_.empty()) {
        const vc::ItemId id = pending_.front();
        const QueueRow* row = model_->row(id);
        if (row != nullptr) {
            if (!row->item.is_address && !row->source) {
                break;
            }
            if (row->state == RowState::unreadable || row->state == RowState::failed) {
                // Known to fail already: counted, not tried again.
                vc::ItemOutcome outcome;
                outcome.id = id;
                outcome.item = row->item;
                outcome.result = vc::Failure{to_std(row->reason)};
                outcome.failure_text = vc::CONVERSION_FAILED_TEXT;
                model_->finish(id, outcome);
                queue_->add_skipped(std::move(outcome));
            } else {
                queue_->add({id, row->item, row->item.is_address ? std::nullopt : row->source});
            }
        }
        pending_.pop_front();
    }
    queue_->set_more_coming(pending_.size());
}
