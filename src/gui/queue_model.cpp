#include "gui/queue_model.h"

#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <exception>

#include "pipeline/convert/plan.h"
#include "pipeline/engine/recording_items.h"
#include "pipeline/sources/preview.h"
#include "pipeline/tools/progress.h"

namespace {

QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

QString item_name(const vc::JobItem& item) {
    return item.is_address ? to_q(item.source) : to_q(vc::recording_name(item));
}

QString reason_without_source(const vc::JobItem& item, const QString& reason) {
    const QString source = to_q(item.source);
    const QString prefix = source + QStringLiteral(": ");
    return reason.startsWith(prefix) ? reason.mid(prefix.size()) : reason;
}

bool is_finished(RowState state) {
    return state == RowState::done || state == RowState::failed || state == RowState::unreadable ||
           state == RowState::cancelled;
}

QString state_text(const QueueRow& row) {
    const QString progress = row.progress.isEmpty() ? QString() : QLatin1Char(' ') + row.progress;
    switch (row.state) {
        case RowState::waiting:
            return !row.item.is_address && !row.source
                       ? QStringLiteral("Waiting · reading the file…")
                       : QStringLiteral("Waiting");
        case RowState::unreadable:
        case RowState::failed:
            return QStringLiteral("Failed: ") + reason_without_source(row.item, row.reason);
        case RowState::downloading:
            return QStringLiteral("Downloading") + (progress.isEmpty() ? "…" : progress);
        case RowState::converting:
            return QStringLiteral("Converting") + (progress.isEmpty() ? "…" : progress);
        case RowState::checking:
            return QStringLiteral("Checking the converted file…");
        case RowState::done:
            return QStringLiteral("Done in %1: %2")
                .arg(to_q(vc::format_clock(row.seconds)), QFileInfo(row.output_path).fileName());
        case RowState::cancelled:
            return QStringLiteral("Cancelled");
    }
    return {};
}

QString accessible_description(const QueueRow& row) {
    QStringList parts;
    for (const QString& part : {row.description, row.plan}) {
        if (!part.isEmpty()) {
            parts.append(part);
        }
    }
    if (row.state == RowState::failed || row.state == RowState::unreadable) {
        parts.append(QStringLiteral("Failed: ") + row.reason);
    } else if (row.state == RowState::done) {
        parts.append(QStringLiteral("Converted into ") + row.output_path);
        if (!row.check_summary.isEmpty()) {
            parts.append(row.check_summary);
        }
    }
    return parts.join(QStringLiteral(". "));
}

QueueModel::QueueModel(QObject* parent) : QAbstractListModel(parent) {}

int QueueModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant QueueModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()) || index.column() != 0) {
        return {};
    }
    const QueueRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return item_name(row.item);
        case Qt::DecorationRole:
            return row.picture.isNull() ? QVariant() : QVariant(row.picture);
        case Qt::ToolTipRole:
            if (row.state == RowState::failed || row.state == RowState::unreadable) {
                return row.reason;
            }
            if (row.state == RowState::done) {
                return row.output_path + (row.check_summary.isEmpty()
                                              ? QString()
                                              : QLatin1Char('\n') + row.check_summary);
            }
            return to_q(row.item.source);
        case Qt::AccessibleTextRole: {
            QString state = state_text(row);
            if (!state.isEmpty()) {
                state[0] = state[0].toLower();
            }
            return item_name(row.item) + QStringLiteral(", ") + state;
        }
        case Qt::AccessibleDescriptionRole:
            return accessible_description(row);
        case DescriptionRole:
            return row.description;
        case PlanRole:
            return row.plan;
        case StateRole:
            return static_cast<int>(row.state);
        case StateTextRole:
            return state_text(row);
        case IdRole:
            return QVariant::fromValue<qulonglong>(row.id);
        default:
            return {};
    }
}

vc::ItemId QueueModel::add(vc::JobItem item, RowState state) {
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    QueueRow row;
    row.id = next_id_++;
    row.item = std::move(item);
    row.state = state;
    if (row.item.is_address) {
        row.description = QStringLiteral("Web address: downloaded when its turn comes");
    }
    rows_.push_back(std::move(row));
    endInsertRows();
    return rows_.back().id;
}

bool QueueModel::remove(vc::ItemId id) {
    const int at = index_of(id);
    if (at < 0) {
        return false;
    }
    beginRemoveRows({}, at, at);
    rows_.erase(rows_.begin() + at);
    endRemoveRows();
    return true;
}

void QueueModel::clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

const QueueRow* QueueModel::row(vc::ItemId id) const {
    const int at = index_of(id);
    return at < 0 ? nullptr : &rows_[static_cast<std::size_t>(at)];
}

int QueueModel::index_of(vc::ItemId id) const {
    // Ids grow with the rows, so the list is sorted by them.
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                                     [](const QueueRow& row, vc::ItemId v) { return row.id < v; });
    return it != rows_.end() && it->id == id ? static_cast<int>(it - rows_.begin()) : -1;
}

std::vector<vc::ItemId> QueueModel::ids_in(std::initializer_list<RowState> states) const {
    std::vector<vc::ItemId> ids;
    for (const QueueRow& row : rows_) {
        if (std::find(states.begin(), states.end(), row.state) != states.end()) {
            ids.push_back(row.id);
        }
    }
    return ids;
}

void QueueModel::changed(vc::ItemId id) {
    const int at = index_of(id);
    if (at >= 0) {
        emit dataChanged(index(at), index(at));
    }
}

void QueueModel::plan_row(QueueRow& row) const {
    row.plan.clear();
    row.estimated_bytes.reset();
    if (!row.source || vc::video_stream_of(*row.source) == nullptr) {
        return;
    }
    try {
        const vc::ConversionPlan plan =
            vc::plan_conversion(*row.source, quality_, vc::config::DEFAULT_AUDIO_CODEC, *kind_);
        row.plan = to_q(vc::describe_plan(plan));
        row.estimated_bytes = plan.estimated_bytes;
    } catch (const std::exception& e) {
        row.plan = QStringLiteral("→ cannot be planned: ") + QString::fromUtf8(e.what());
    }
}

void QueueModel::set_source(vc::ItemId id, const vc::SourceInfo& source) {
    const int at = index_of(id);
    if (at < 0) {
        return;
    }
    QueueRow& row = rows_[static_cast<std::size_t>(at)];
    row.source = source;
    if (const auto reason = vc::unreadable_reason(source, row.item.source)) {
        row.description.clear();
        row.reason = to_q(*reason);
        if (row.state == RowState::waiting) {
            row.state = RowState::unreadable;
        }
    } else {
        row.description = to_q(vc::describe_source(source));
    }
    plan_row(row);
    changed(id);
}

void QueueModel::set_picture(vc::ItemId id, const QPixmap& picture) {
    const int at = index_of(id);
    if (at >= 0) {
        rows_[static_cast<std::size_t>(at)].picture = picture;
        changed(id);
    }
}

void QueueModel::set_quality(const std::string& quality) {
    quality_ = quality;
    plan_all_rows();
}

void QueueModel::set_kind(const vc::OutputKind& kind) {
    kind_ = &kind;
    plan_all_rows();
}

void QueueModel::plan_all_rows() {
    for (QueueRow& row : rows_) {
        plan_row(row);
    }
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }
}

void QueueModel::set_state(vc::ItemId id, RowState state) {
    const int at = index_of(id);
    if (at >= 0) {
        QueueRow& row = rows_[static_cast<std::size_t>(at)];
        row.state = state;
        row.progress.clear();
        changed(id);
    }
}

void QueueModel::set_progress(vc::ItemId id, const QString& progress) {
    const int at = index_of(id);
    if (at >= 0) {
        rows_[static_cast<std::size_t>(at)].progress = progress;
        changed(id);
    }
}

void QueueModel::finish(vc::ItemId id, const vc::ItemOutcome& outcome) {
    const int at = index_of(id);
    if (at < 0) {
        return;
    }
    QueueRow& row = rows_[static_cast<std::size_t>(at)];
    row.progress.clear();
    row.seconds = outcome.seconds;
    if (outcome.result) {
        row.state = RowState::done;
        row.output_path = to_q(outcome.result->path);
        row.check_summary = to_q(outcome.result->summary);
        row.reason.clear();
    } else if (outcome.cancelled) {
        row.state = RowState::cancelled;
    } else {
        row.state = RowState::failed;
        const std::string& reason = outcome.result.reason();
        row.reason = to_q(reason.empty() ? outcome.failure_text : reason);
    }
    changed(id);
}

void QueueModel::reset(vc::ItemId id, bool forget_source) {
    const int at = index_of(id);
    if (at < 0) {
        return;
    }
    QueueRow& row = rows_[static_cast<std::size_t>(at)];
    row.state = RowState::waiting;
    row.progress.clear();
    row.reason.clear();
    row.output_path.clear();
    row.check_summary.clear();
    row.seconds = 0;
    if (forget_source && !row.item.is_address) {
        row.source.reset();
        row.description.clear();
        row.plan.clear();
        row.estimated_bytes.reset();
    }
    changed(id);
}
