#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/engine/engine.h"
#include "pipeline/engine/job_item.h"
#include "pipeline/output_kind.h"

namespace vc {
class FolderWatch;
}

// The window's watch of a folder: the pipeline's FolderWatch on threads of its own, its findings
// brought to the event thread as signals. It only finds: the window makes rows of what it finds
// and runs them as any other rows, and tells it how each ended (finished), so that an item that
// wanted space is held back and comes again once there is. Event thread only.
class FolderWatchRunner : public QObject {
    Q_OBJECT
  public:
    explicit FolderWatchRunner(QObject* parent = nullptr);
    // Stops the watch and waits for its threads.
    ~FolderWatchRunner() override;

    // Watches `folder` for items whose `kind` output goes into `output_dir`; the files there now
    // that were not converted come first. The sentence why it cannot (the folder is watched
    // elsewhere, or cannot be read) when it cannot; nothing once it watches. Not while active().
    std::optional<QString> start(const QString& folder, const std::string& output_dir,
                                 const vc::OutputKind& kind);
    // Ends the watch; what it found stays with the window.
    void stop();
    bool active() const { return watch_ != nullptr; }
    // The folder watched, as the watch names it.
    QString folder() const { return folder_; }
    // An item of the window's run has ended; those the watch did not find are passed over.
    void finished(const vc::ItemOutcome& outcome);

  signals:
    // Files (or recordings) of the folder that have become whole, to convert.
    void itemsFound(const std::vector<vc::JobItem>& items);
    // The watch ended by itself: the folder was removed, moved away or replaced.
    void ended(const QString& why);
    // The folder went with its file system (it is waited for), or is back.
    void folderAway(const QString& folder);
    void folderBack(const QString& folder);

  private:
    // Whether a report posted by the watch `generation` is still for the watch going on.
    bool current(std::uint64_t generation) const { return active() && generation == generation_; }

    QString folder_;
    // Counts the watches started, so that the reports of one stopped since are dropped.
    std::uint64_t generation_ = 0;
    std::unique_ptr<vc::FolderWatch> watch_;
};
