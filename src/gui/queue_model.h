#pragma once

#include <QAbstractListModel>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/engine/conversion_recipe.h"
#include "pipeline/kinds.h"
#include "pipeline/sources/probe.h"

// Where one item of the list stands.
enum class RowState {
    waiting,
    unreadable,  // the add-time probe could not read it; a run skips it
    downloading,
    converting,
    checking,
    done,
    failed,
    cancelled,
};

// Done, failed, stopped or known to fail: nothing of it runs or waits to run.
bool is_finished(RowState state);

// One item as the list shows it. `id`, `item` and `state` are what it is; the rest is what was
// learnt about it on the way.
struct QueueRow {
    vc::ItemId id = 0;
    vc::JobItem item;
    RowState state = RowState::waiting;
    // What the add-time probe learnt of a local file; nothing until it has answered.
    std::optional<vc::SourceInfo> source;
    QPixmap picture;
    QString description;  // "H.264 1920×1080 29.97 fps · AAC stereo · 0:42"
    QString plan;         // "→ DNxHR SQ · PCM 16-bit · about 1.4 GB"
    std::optional<std::uintmax_t> estimated_bytes;
    QString progress;  // "42 % — 1:23 left" while it downloads or converts
    QString reason;    // why it failed, in full
    QString output_path;
    QString check_summary;
    double seconds = 0;
};

// The list of items the user sees: the one record of what is waiting, running and finished, in
// run order. Column 0 only; the row's name is its display text, its picture the decoration, the
// full reason or summary its tool tip. Event thread only.
class QueueModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        DescriptionRole = Qt::UserRole + 1,
        PlanRole,
        StateRole,      // RowState as int
        StateTextRole,  // "Waiting", "Converting 42 % — 1:23 left", "Failed: …"
        IdRole,
    };

    explicit QueueModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Appends a row and returns its id (new ids only ever grow).
    vc::ItemId add(vc::JobItem item, RowState state = RowState::waiting);
    bool remove(vc::ItemId id);
    void clear();

    const QueueRow* row(vc::ItemId id) const;
    int index_of(vc::ItemId id) const;  // -1 when there is none
    const std::vector<QueueRow>& rows() const { return rows_; }
    // The ids of the rows in any of `states`, in order.
    std::vector<vc::ItemId> ids_in(std::initializer_list<RowState> states) const;

    // The add-time probe's answer: the row is described, or marked unreadable with the reason.
    void set_source(vc::ItemId id, const vc::SourceInfo& source);
    void set_picture(vc::ItemId id, const QPixmap& picture);
    // Plans every described row again for `quality`.
    void set_quality(const std::string& quality);
    const std::string& quality() const { return quality_; }
    // Plans every described row again for `kind`.
    void set_kind(const vc::OutputKind& kind);
    const vc::OutputKind& kind() const { return *kind_; }

    void set_state(vc::ItemId id, RowState state);
    void set_progress(vc::ItemId id, const QString& progress);
    // How the engine ended it: done, failed or cancelled.
    void finish(vc::ItemId id, const vc::ItemOutcome& outcome);
    // Back to waiting, forgetting the last attempt; `forget_source` when it is to be probed again.
    void reset(vc::ItemId id, bool forget_source);

  private:
    void changed(vc::ItemId id);
    void plan_row(QueueRow& row) const;
    void plan_all_rows();

    std::vector<QueueRow> rows_;
    vc::ItemId next_id_ = 0;
    std::string quality_ = vc::config::DEFAULT_QUALITY_LEVEL;
    const vc::OutputKind* kind_ = &vc::default_kind();
};

// What the window and the status line call an item: a file by its name, an address as typed.
QString item_name(const vc::JobItem& item);
// The row's state as one line for people.
QString state_text(const QueueRow& row);
// What a screen reader says of the row beyond its name and state: what it is, what it becomes,
// and how it ended.
QString accessible_description(const QueueRow& row);

// `reason` without the source it starts with ("/card/a.mp4: Invalid data…" → "Invalid data…"):
// the row or the line naming the item says which file it is about.
QString reason_without_source(const vc::JobItem& item, const QString& reason);
