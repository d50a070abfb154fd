#pragma once

#include <QAbstractListModel>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "gui/row_store.h"
#include "pipeline/base/config.h"
#include "pipeline/kind_choices.h"
#include "pipeline/kinds.h"

// The list of items the user sees: a read-only view of a RowStore, which it follows as its rows
// change. It describes each row, and plans what it will become for the quality and purpose chosen;
// both are made when the row's file or a choice changes, and kept.
// Column 0 only; the row's name is its display text, its picture the decoration, the full reason
// or check result its tool tip. Event thread only.
class QueueModel : public QAbstractListModel, private RowStore::Listener {
    Q_OBJECT
  public:
    enum Role {
        DescriptionRole = Qt::UserRole + 1,
        PlanRole,
        StateRole,      // RowState as int
        StateTextRole,  // "Waiting", "Converting 42 % — 1:23 left", "Failed: …"
        IdRole,
        SubfolderRole,  // "DCIM/100CANON/" of a clip read from a folder's subfolder; else empty
    };

    // Shows `rows`, which outlive the model.
    explicit QueueModel(const RowStore& rows, QObject* parent = nullptr);
    ~QueueModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<QueueRow>& rows() const { return rows_.rows(); }
    const QueueRow* row(vc::ItemId id) const { return rows_.row(id); }
    int index_of(vc::ItemId id) const;  // -1 when there is none
    // The ids of the rows in any of `states`, in order.
    std::vector<vc::ItemId> ids_in(std::initializer_list<RowState> states) const {
        return rows_.ids_in(states);
    }
    // What the rows not written yet (or stopped) will take on disk, as far as they are planned.
    std::uintmax_t bytes_to_write() const;

    // Plans every described row again for `quality`.
    void set_quality(const std::string& quality);
    const std::string& quality() const { return quality_; }
    // Plans every described row again for `kind`.
    void set_kind(const vc::OutputKind& kind);
    const vc::OutputKind& kind() const { return *kind_; }
    // Plans every described row again with a proxy of `size` beside its output (when the kind
    // takes proxies).
    void set_proxy(vc::ProxySize size);
    vc::ProxySize proxy() const { return proxy_; }

  private:
    // What the list makes of a row for people.
    struct Shown {
        QString description;  // "H.264 1920×1080 29.97 fps · AAC stereo · 0:42"
        QString plan;  // "→ DNxHR SQ · PCM 16-bit · about 1.4 GB + proxy 960×540 · about 120 MB"
        std::optional<std::uintmax_t> estimated_bytes;
        QPixmap picture;
        std::string picture_png;  // what the picture was made from
        // The row's source_version that the description and the plan were made for.
        std::optional<unsigned> source_version;
    };

    void inserting(std::size_t at) override;
    void inserted() override;
    void removing(std::size_t at) override;
    void removed() override;
    void clearing() override;
    void cleared() override;
    void changed(std::size_t at) override;
    void progressed(std::size_t at) override;

    // Makes what is shown of the row anew where it has changed.
    void follow(const QueueRow& row, Shown& shown) const;
    void describe(const QueueRow& row, Shown& shown) const;
    void plan(const QueueRow& row, Shown& shown) const;
    void plan_all_rows();

    const RowStore& rows_;
    // One for each row, in the same order.
    std::vector<Shown> shown_;
    std::string quality_ = vc::config::DEFAULT_QUALITY_LEVEL;
    vc::ProxySize proxy_ = vc::ProxySize::none;
    const vc::OutputKind* kind_ = &vc::default_kind();
};

// The row's state as one line for people.
QString state_text(const QueueRow& row);
// A failed row's whole story, for its tool tip and Copy Reason: the reason and, when its encoder
// ran, the last lines of its own log and where that is.
QString failure_details(const QueueRow& row);
