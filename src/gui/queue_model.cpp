/*
 * Turns the rows of a store into what a list view asks for: names, state lines, tool tips,
 * screen-reader text, pictures and plans. State text is built from the row at each request, while
 * descriptions, plans and pictures are kept in shown_, at the same index as their row. The store's
 * listener calls keep the two lists in step and raise Qt's matching begin and end signals;
 * follow() then remakes what changed, through describe() and plan(). A new quality, kind or proxy
 * size remakes the plans alone. Since data() reads both lists with one index, they must grow and
 * shrink together.
 */
#include "gui/queue_model.h"

#include <QFileInfo>
#include <QStringList>
#include <exception>

#include "gui/run_end.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/plan.h"
#include "pipeline/sources/preview.h"
#include "pipeline/tools/progress.h"

namespace {

QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

// A downloaded address is named after the file it became.
QString row_name(const QueueRow& row) {
    return row.downloaded_path.empty() ? item_name(row.item)
                                       : QFileInfo(to_q(row.downloaded_path)).fileName();
}

bool failed(const QueueRow& row) {
    return row.state == RowState::failed || row.state == RowState::unreadable;
}

// What a screen reader says of the row beyond its name and state: what it is, what it becomes,
// and how it ended.
QString accessible_description(const QueueRow& row, const QString& description,
                               const QString& plan) {
    QStringList parts;
    // Empty parts are left out, so that the joined text has no stray ". " for a row not yet read
    // or planned.
    for (const QString& part : {description, plan}) {
        if (!part.isEmpty()) {
            parts.append(part);
        }
    }
    if (failed(row)) {
        parts.append(QStringLiteral("Failed: ") + to_q(row.reason));
    } else if (row.state == RowState::done) {
        parts.append(QStringLiteral("Converted into ") + to_q(row.output_path));
        if (!row.check_result.empty()) {
            parts.append(to_q(row.check_result));
        }
    }
    return parts.join(QStringLiteral(". "));
}

}  // namespace

QString failure_details(const QueueRow& row) {
    return to_q(row.reason) +
           (row.log.empty() ? QString() : QStringLiteral("\n\n") + to_q(row.log));
}

QString state_text(const QueueRow& row) {
    // Carries its own leading space: "42 %" gives "Converting 42 %", while no progress gives
    // "Converting…" with no gap.
    const QString progress =
        row.progress.empty() ? QString() : QLatin1Char(' ') + to_q(row.progress);
    switch (row.state) {
        case RowState::waiting:
            // Tested before the earlier output, so a local file still being read says so first. An
            // address has no file to read yet and falls through to the texts below.
            if (!row.item.is_address && !row.source_info && !row.skipped) {
                return QStringLiteral("Waiting · reading the file…");
            }
            if (row.earlier_output) {
                const QString when = to_q(vc::recorded_text(row.earlier_output->written));
                if (row.skipped) {
                    // Both names go into one arg() call, which fills the places in a single pass;
                    // with chained calls, a "%1" or "%2" inside a file name could be taken for a
                    // place to fill. A skipped row names the file that exists, a waiting one the
                    // file it will write.
                    return QStringLiteral("Skipped: converted on %1 into %2")
                        .arg(when, QFileInfo(to_q(row.earlier_output->path)).fileName());
                }
                return QStringLiteral("Waiting · already converted on %1 — will write %2")
                    .arg(when, QFileInfo(to_q(row.earlier_output->next_path)).fileName());
            }
            return QStringLiteral("Waiting");
        case RowState::unreadable:
        case RowState::failed:
            return QStringLiteral("Failed: ") + reason_without_source(row.item, to_q(row.reason));
        case RowState::downloading:
            // The path can be set while the state is still downloading; the fetch is then over and
            // the row waits for its next step.
            if (!row.downloaded_path.empty()) {
                return QStringLiteral("Downloaded");
            }
            return QStringLiteral("Downloading") + (progress.isEmpty() ? "…" : progress);
        case RowState::converting:
            return QStringLiteral("Converting") + (progress.isEmpty() ? "…" : progress);
        case RowState::checking:
            return QStringLiteral("Checking the converted file…");
        case RowState::done:
            return QStringLiteral("Done in %1: %2")
                .arg(to_q(vc::format_clock(row.seconds)),
                     QFileInfo(to_q(row.output_path)).fileName());
        case RowState::cancelled:
            return QStringLiteral("Cancelled");
        case RowState::skipped:
            return QStringLiteral("Skipped");
    }
    // The switch has no default, so a compiler can warn when a new state has no text; this return
    // serves only values outside the enum.
    return {};
}

QueueModel::QueueModel(const RowStore& rows, QObject* parent)
    : QAbstractListModel(parent), rows_(rows) {
    // Fills shown_ before listening, so that the first notice from the store already finds one
    // entry for each row.
    for (const QueueRow& row : rows_.rows()) {
        follow(row, shown_.emplace_back());
    }
    rows_.listen(this);
}

QueueModel::~QueueModel() {
    // The store outlives the model and would otherwise go on calling a destroyed listener.
    rows_.stop_listening(this);
}

int QueueModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.rows().size());
}

int QueueModel::index_of(vc::ItemId id) const {
    const std::optional<std::size_t> at = rows_.index_of(id);
    return at ? static_cast<int>(*at) : -1;
}

QVariant QueueModel::data(const QModelIndex& index, int role) const {
    // Must come before the lookups below, which index both vectors without a check of their own.
    if (!index.isValid() || index.row() >= rowCount() || index.column() != 0) {
        return {};
    }
    const auto at = static_cast<std::size_t>(index.row());
    const QueueRow& row = rows_.rows()[at];
    const Shown& shown = shown_[at];
    switch (role) {
        case Qt::DisplayRole:
            return row_name(row);
        case Qt::DecorationRole:
            // An empty value, not a null pixmap, tells the delegate that there is no picture.
            return shown.picture.isNull() ? QVariant() : QVariant(shown.picture);
        case Qt::ToolTipRole:
            if (failed(row)) {
                return failure_details(row);
            }
            if (row.state == RowState::done) {
                return to_q(row.output_path) + (row.check_result.empty()
                                                    ? QString()
                                                    : QLatin1Char('\n') + to_q(row.check_result));
            }
            // The whole of what the row may have to cut short.
            return QStringList{to_q(row.item.source), shown.description, shown.plan}
                .join(QLatin1Char('\n'))
                .trimmed();
        case Qt::AccessibleTextRole: {
            QString state = state_text(row);
            if (!state.isEmpty()) {
                // The state follows the name and a comma, so its capital goes: "clip.mp4,
                // waiting". The check for an empty text keeps state[0] in range.
                state[0] = state[0].toLower();
            }
            return row_name(row) + QStringLiteral(", ") + state;
        }
        case Qt::AccessibleDescriptionRole:
            return accessible_description(row, shown.description, shown.plan);
        case DescriptionRole:
            return shown.description;
        case PlanRole:
            return shown.plan;
        case StateRole:
            return static_cast<int>(row.state);
        case StateTextRole:
            return state_text(row);
        case IdRole:
            // Stored as qulonglong because QueueView reads the id back with toULongLong().
            return QVariant::fromValue<qulonglong>(row.id);
        case SubfolderRole:
            return row.item.output_subdir.empty() ? QString()
                                                  : to_q(row.item.output_subdir) + QLatin1Char('/');
        default:
            return {};
    }
}

std::uintmax_t QueueModel::bytes_to_write() const {
    std::uintmax_t bytes = 0;
    for (std::size_t at = 0; at < shown_.size(); ++at) {
        const RowState state = rows_.rows()[at].state;
        // A cancelled row counts even though it has ended, unless it is marked skipped. A row
        // without an estimate adds 0: an unfinished row of 300 MB, a cancelled one of 50 MB and an
        // unplanned one make 350 MB, so the sum can be too low while files are still being read.
        if ((!is_finished(state) || state == RowState::cancelled) && !rows_.rows()[at].skipped) {
            bytes += shown_[at].estimated_bytes.value_or(0);
        }
    }
    return bytes;
}

void QueueModel::inserting(std::size_t at) {
    // Qt needs this call before the row count changes, and endInsertRows() after it. First and
    // last are the same index because rows come one at a time.
    beginInsertRows({}, static_cast<int>(at), static_cast<int>(at));
}

void QueueModel::inserted() {
    // Takes the store's last row and appends to shown_, so this holds only while the store adds
    // rows at its end; an insertion elsewhere would pair rows with the wrong entries.
    follow(rows_.rows().back(), shown_.emplace_back());
    endInsertRows();
}

void QueueModel::removing(std::size_t at) {
    beginRemoveRows({}, static_cast<int>(at), static_cast<int>(at));
    // Erased here because removed() is not told the index.
    shown_.erase(shown_.begin() + static_cast<std::ptrdiff_t>(at));
}

void QueueModel::removed() {
    endRemoveRows();
}

void QueueModel::clearing() {
    beginResetModel();
    shown_.clear();
}

void QueueModel::cleared() {
    endResetModel();
}

void QueueModel::changed(std::size_t at) {
    follow(rows_.rows()[at], shown_[at]);
    // No roles are named, so views take every role of the row as changed.
    emit dataChanged(index(static_cast<int>(at)), index(static_cast<int>(at)));
}

void QueueModel::progressed(std::size_t at) {
    const QModelIndex changed = index(static_cast<int>(at));
    // Names just the two roles whose text carries progress, and skips follow(): progress leaves
    // the description, plan and picture as they were.
    emit dataChanged(changed, changed, {StateTextRole, Qt::AccessibleTextRole});
}

void QueueModel::follow(const QueueRow& row, Shown& shown) const {
    // A new entry holds no version, which differs from any number, so its first pass here always
    // describes the row.
    if (shown.source_version != row.source_version) {
        describe(row, shown);
    }
    if (shown.picture_png != row.picture_png) {
        shown.picture_png = row.picture_png;
        // Starts from a null pixmap, so that emptied or undecodable bytes leave no picture instead
        // of the previous one. The bytes are kept for comparison, which spares decoding the same
        // PNG at each change of the row.
        shown.picture = QPixmap();
        shown.picture.loadFromData(QByteArray::fromStdString(row.picture_png), "PNG");
    }
}

void QueueModel::describe(const QueueRow& row, Shown& shown) const {
    shown.source_version = row.source_version;
    if (row.item.is_address && row.downloaded_path.empty()) {
        shown.description = QStringLiteral("Web address: downloaded when its turn comes");
    } else if (!row.source_info || vc::unreadable_reason(*row.source_info, row.item.source)) {
        shown.description.clear();
    } else {
        shown.description = to_q(vc::describe_source(*row.source_info));
    }
    // Runs in every case, also for a row that cannot be described, because plan() clears what an
    // earlier version of the source left behind.
    plan(row, shown);
}

void QueueModel::plan(const QueueRow& row, Shown& shown) const {
    // Cleared before the early return, so a row with neither a video stream nor sound alone shows
    // no plan and adds nothing to bytes_to_write().
    shown.plan.clear();
    shown.estimated_bytes.reset();
    if (!row.source_info || (vc::video_stream_of(*row.source_info) == nullptr &&
                             !vc::is_sound_only(*row.source_info))) {
        return;
    }
    try {
        const vc::ConversionPlan plan = vc::plan_conversion(
            *row.source_info, quality_, vc::config::DEFAULT_AUDIO_CODEC, *kind_);
        shown.plan = to_q(vc::describe_plan(plan));
        shown.estimated_bytes = plan.estimated_bytes;
        vc::ConvertOptions options;
        options.kind = kind_;
        options.quality_level = quality_;
        options.proxy = proxy_;
        const auto outputs = kind_->outputs(plan, *row.source_info, options);
        // Starts at 1 because the plan's own text and estimate are already in. Each further output
        // adds its text, and its size when both sizes are known: 1400 MB and a proxy of 120 MB
        // give 1520 MB. If the plan itself has no estimate, the total stays unknown.
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            shown.plan += QLatin1Char(' ') + to_q(outputs[i]->plan_text());
            if (shown.estimated_bytes && outputs[i]->estimated_bytes()) {
                *shown.estimated_bytes += *outputs[i]->estimated_bytes();
            }
        }
    } catch (const std::exception& e) {
        // The failure becomes the row's plan text, so one file that cannot be planned does not
        // stop plan_all_rows() for the rows after it.
        shown.plan = QStringLiteral("→ cannot be planned: ") + QString::fromUtf8(e.what());
    }
}

void QueueModel::set_quality(const std::string& quality) {
    quality_ = quality;
    plan_all_rows();
}

void QueueModel::set_kind(const vc::OutputKind& kind) {
    // Keeps the address, not a copy: `kind` must live as long as the model may plan with it.
    kind_ = &kind;
    plan_all_rows();
}

void QueueModel::set_proxy(vc::ProxySize size) {
    proxy_ = size;
    plan_all_rows();
}

void QueueModel::plan_all_rows() {
    for (std::size_t at = 0; at < shown_.size(); ++at) {
        plan(rows_.rows()[at], shown_[at]);
    }
    // With no rows index(0) would be invalid. The range includes its last row: three rows give 0
    // to 2.
    if (!shown_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(shown_.size()) - 1));
    }
}
