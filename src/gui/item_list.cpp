#include "gui/item_list.h"

#include <QByteArray>
#include <QPixmap>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "gui/dispatch.h"
#include "gui/queue_model.h"
#include "gui/queue_view.h"
#include "gui/run_controller.h"
#include "gui/task_pool.h"
#include "pipeline/engine/recording_items.h"
#include "pipeline/sources/inputs.h"
#include "pipeline/sources/preview.h"
#include "pipeline/sources/probe.h"

namespace {

// Two at a time: enough to describe a card's worth of clips in a moment on a small machine while
// a conversion has the rest.
constexpr std::size_t PROBE_THREADS = 2;

std::string to_std(const QString& text) {
    return text.toStdString();
}

}  // namespace

ItemList::ItemList(QueueModel* model, RunController* run, QObject* parent)
    : QObject(parent),
      model_(model),
      run_(run),
      calls_(new EventThreadCalls(this)),
      pool_(std::make_unique<TaskPool>(PROBE_THREADS)) {}

ItemList::~ItemList() = default;

void ItemList::add_files(const std::vector<vc::JobItem>& items) {
    const bool joining = run_->takes_more();
    if (!run_->isRunning()) {
        // A new choice replaces the last: its probes are no longer wanted.
        pool_->drop_queued();
        model_->clear();
    }
    for (const vc::JobItem& item : items) {
        const vc::ItemId id = model_->add(item);
        probe(id, item);
        if (joining) {
            run_->join(id);
        }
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
        // The files a camera split one recording into become one row.
        vc::RecordingItems joined = vc::join_recordings(read.items, stop);
        read.items = std::move(joined.items);
        std::move(joined.warnings.begin(), joined.warnings.end(),
                  std::back_inserter(read.problems));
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

void ItemList::read_again(const std::vector<vc::ItemId>& ids) {
    for (const vc::ItemId id : ids) {
        if (const QueueRow* row = model_->row(id); row != nullptr && !row->item.is_address) {
            probe(id, row->item);
        }
    }
}

std::size_t ItemList::restore(const std::vector<vc::JobItem>& items) {
    std::size_t waiting = 0;
    for (const vc::JobItem& item : items) {
        const vc::ItemId id = model_->add(item);
        if (item.is_address) {
            ++waiting;
            continue;
        }
        if (std::error_code ec; !std::filesystem::is_regular_file(item.source, ec)) {
            run_->mark_failed(
                id, item.source + ": " + (ec ? ec.message() : std::string("No such file")));
            continue;
        }
        ++waiting;
        probe(id, item);
    }
    return waiting;
}

void ItemList::probe(vc::ItemId id, const vc::JobItem& item) {
    const std::string path = item.source;
    const std::vector<std::string> parts = item.parts;
    pool_->submit(
        [this, pool = pool_.get(), calls = calls_, id, path, parts](std::stop_token stop) {
            vc::SourceInfo source;
            try {
                source = parts.size() > 1 ? vc::probe_recording(parts, false, stop)
                                          : vc::probe_source(path, false, stop);
            } catch (const std::exception& e) {
                source.video.reset();
                source.video_problem = e.what();
            }
            if (stop.stop_requested()) {
                return;
            }
            calls->post([this, id, source] { run_->described(id, source); });
            if (vc::video_stream_of(source) == nullptr) {
                return;
            }
            // Pictures queue behind the probes of the files chosen with this one, so that every row
            // says what it is before the first picture is made.
            // The picture comes from the first file of a recording: about a tenth of its own
            // length.
            const double at = vc::source_video_duration(source) / 10 /
                              static_cast<double>(std::max<std::size_t>(parts.size(), 1));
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
