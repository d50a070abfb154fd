/*
 * Paints the queue's rows and turns keys and context menu events on them into requests. The
 * delegate reads a row's roles from the model and lays them out by the widths it measures while
 * drawing, so the order of its draw calls matters: the state comes first, and the name gets what
 * the state leaves. The view paints a hint when there are no rows and refreshes it as the model
 * inserts, removes or resets. Nothing here changes the model; Delete and the menu emit signals
 * that carry ids or an index.
 */
#include "gui/queue_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>

#include "gui/widgets.h"

namespace {

constexpr int margin = 6;
constexpr int line_gap = 1;

bool is_dark(const QPalette& palette) {
    // Lightness runs from 0 to 255, so a list background below the middle counts as dark.
    return palette.color(QPalette::Base).lightness() < 128;
}

}  // namespace

// Finished and failed rows stand out from the rest in their state line; every colour is at least
// 4.5:1 against the list in both themes.
QColor state_colour(RowState state, const QPalette& palette) {
    const bool dark = is_dark(palette);
    switch (state) {
        case RowState::done:
            return dark ? QColor(0x7c, 0xd9, 0x8a) : QColor(0x1e, 0x7b, 0x34);
        case RowState::failed:
        case RowState::unreadable:
            return dark ? QColor(0xff, 0x8a, 0x80) : QColor(0xb3, 0x26, 0x1e);
        case RowState::downloading:
        case RowState::converting:
        case RowState::checking:
            return dark ? QColor(0x7a, 0xb8, 0xf5) : QColor(0x1f, 0x5f, 0x99);
        // Waiting, cancelled and skipped rows take the quiet colour of placeholder text.
        default:
            return palette.color(QPalette::PlaceholderText);
    }
}

QColor warning_colour(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(0xf0, 0x8a, 0x5d)
                                                             : QColor(0xa8, 0x3d, 0x12);
}

QSize QueueRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const int line = option.fontMetrics.height() + line_gap;
    // The taller of the picture and the two text lines sets the height. With a font 20 high a line
    // takes 21, so the row is 42 + 12 = 54; with one 15 high the lines need 32, the picture's 36
    // wins and the row is 48. The index plays no part, which setUniformItemSizes() in the view
    // relies on.
    return {picture_width + 2 * margin, std::max(picture_height, 2 * line) + 2 * margin};
}

void QueueRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    // initStyleOption() fills in the name and picture. They are emptied so that the style draws
    // just the row's background and selection, and the code below places the rest.
    base.text.clear();
    base.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &base, painter, widget);

    painter->save();
    const QRect area = option.rect.adjusted(margin, margin, -margin, -margin);
    const QRect frame(area.left(), area.top() + (area.height() - picture_height) / 2, picture_width,
                      picture_height);
    const QVariant picture = index.data(Qt::DecorationRole);
    if (picture.canConvert<QPixmap>() && !picture.value<QPixmap>().isNull()) {
        const QPixmap pixmap = picture.value<QPixmap>();
        const QSize size = pixmap.size().scaled(frame.size(), Qt::KeepAspectRatio);
        // QRect::center() rounds down for even sizes, and the 1 makes up for it: a frame 64 wide
        // from x = 6 has its centre at 37, and a picture as wide starts at 37 - 32 + 1 = 6, right
        // on the frame's edge.
        const QRect place(frame.center().x() - size.width() / 2 + 1,
                          frame.center().y() - size.height() / 2 + 1, size.width(), size.height());
        painter->drawPixmap(place, pixmap);
    } else {
        // A row without a picture keeps an empty box of the same size, so its text lines up with
        // the other rows.
        painter->fillRect(frame, option.palette.color(QPalette::AlternateBase));
    }

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QColor text_colour =
        option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // On a selected row all text takes the highlight's text colour, since the quiet and state
    // colours are meant for the plain list background.
    const QColor quiet = selected ? text_colour : option.palette.color(QPalette::PlaceholderText);
    const int line = option.fontMetrics.height() + line_gap;
    // Centres the two lines in the row when the picture is the taller part.
    const int top = area.top() + (area.height() - 2 * line) / 2;
    const int left = frame.right() + margin * 2;
    const int right = area.right();
    // Draws `text` from `from` to `to` on line `row`, cut with an ellipsis where it is too long;
    // returns its width as drawn.
    const auto draw = [&](int row, int from, int to, const QString& text, const QColor& colour,
                          bool bold, Qt::Alignment align) {
        QFont font = option.font;
        font.setBold(bold);
        painter->setFont(font);
        painter->setPen(colour);
        // Measured with the font that is drawn, since bold text is wider and the returned width
        // places what comes next.
        const QFontMetrics metrics(font);
        // The room can come out negative when earlier text fills the line, so it is held at 0.
        const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(0, to - from));
        painter->drawText(QRect(from, top + row * line, to - from, line), align | Qt::AlignVCenter,
                          shown);
        return metrics.horizontalAdvance(shown);
    };
    const auto state = static_cast<RowState>(index.data(QueueModel::StateRole).toInt());
    // The state keeps its room at the right (up to half the row); the name has the rest.
    const int state_width =
        draw(0, left + (right - left) / 2, right, index.data(QueueModel::StateTextRole).toString(),
             selected ? text_colour : state_colour(state, option.palette), false, Qt::AlignRight);
    // A clip from a folder's subfolder: its place in the tree, dim, before its name.
    const QString subfolder = index.data(QueueModel::SubfolderRole).toString();
    // In a row 400 wide from x = 0, `left` is 81 and `right` is 393, so the state may start at 237
    // at the earliest. A state drawn 100 wide gives a name_end of 393 - 100 - 12 = 281, and a
    // short state leaves the name more room.
    const int name_end = right - state_width - 2 * margin;
    // The subfolder gets at most half of the name's room, 81 to 181 in that row, so a deep path
    // cannot push the name out. The name then starts where the drawn subfolder ends, its "/"
    // standing between them.
    const int placed = subfolder.isEmpty() ? 0
                                           : draw(0, left, left + (name_end - left) / 2, subfolder,
                                                  quiet, false, Qt::AlignLeft);
    draw(0, left + placed, name_end, index.data(Qt::DisplayRole).toString(), text_colour, true,
         Qt::AlignLeft);
    const QString description = index.data(QueueModel::DescriptionRole).toString();
    const QString plan = index.data(QueueModel::PlanRole).toString();
    const int described = draw(1, left, right, description, text_colour, false, Qt::AlignLeft);
    if (!plan.isEmpty()) {
        // The plan follows the description on the same line after a gap of 12, or starts at the
        // left edge when there is no description.
        const int from = left + described + (description.isEmpty() ? 0 : 2 * margin);
        draw(1, from, right, plan, quiet, false, Qt::AlignLeft);
    }
    // The current row of the focused list, as the focus ring marks the other controls.
    const auto* view = qobject_cast<const QueueView*>(widget);
    if (option.state.testFlag(QStyle::State_HasFocus) && view != nullptr) {
        // A pen paints half its width on each side of the line. Moving the rectangle in by that
        // half keeps the ring inside the row, where neighbouring rows do not paint over it.
        const double half = FocusRing::width / 2.0;
        painter->setPen(QPen(view->focus_colour(), FocusRing::width, Qt::SolidLine, Qt::SquareCap,
                             Qt::MiterJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(option.rect).adjusted(half, half, -half, -half));
    }
    painter->restore();
}

QueueView::QueueView(QWidget* parent) : QListView(parent) {
    setItemDelegate(new QueueRowDelegate(this));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Lets the view measure one row for all, which holds as long as sizeHint() does not depend on
    // the index.
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QString QueueView::empty_hint() {
    return QStringLiteral("Drop video files, folders or a web address here");
}

void QueueView::setModel(QAbstractItemModel* model) {
    if (this->model() != nullptr) {
        disconnect(this->model(), nullptr, this, nullptr);
    }
    QListView::setModel(model);
    if (model != nullptr) {
        for (const auto signal :
             {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
            connect(model, signal, this, &QueueView::rows_changed);
        }
        connect(model, &QAbstractItemModel::modelReset, this, &QueueView::rows_changed);
    }
    // The new model may already hold rows, or be null, and no signal tells of that.
    rows_changed();
}

void QueueView::set_focus_colour(const QColor& colour) {
    focus_colour_ = colour;
    viewport()->update();
}

bool QueueView::empty() const {
    return model() == nullptr || model()->rowCount() == 0;
}

void QueueView::rows_changed() {
    // The hint is painted, not a widget, so a screen reader learns of it only through this
    // description, which is cleared once there are rows.
    setAccessibleDescription(empty() ? empty_hint() : QString());
    viewport()->update();
}

void QueueView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (!empty()) {
        return;
    }
    // Opened on the viewport, where an item view paints, and after the base class has drawn its
    // part.
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect().adjusted(16, 16, -16, -16),
                     Qt::AlignCenter | Qt::TextWordWrap, empty_hint());
}

void QueueView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        std::vector<vc::ItemId> ids;
        for (const QModelIndex& index : selectionModel()->selectedIndexes()) {
            // Sends ids, not row numbers: numbers would shift as soon as the receiver took out the
            // first row.
            ids.push_back(index.data(QueueModel::IdRole).toULongLong());
        }
        if (!ids.empty()) {
            emit removeRequested(ids);
        }
        // Both keys stop here even with nothing selected, when no signal is sent.
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void QueueView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key has no meaningful mouse place, so the current row stands in. A mouse click on
    // the empty part of the list finds no row and asks for no menu.
    const bool by_mouse = event->reason() == QContextMenuEvent::Mouse;
    const QModelIndex index = by_mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid()) {
        return;
    }
    // visualRect() is in the viewport's coordinates, so the viewport does the mapping, not the
    // view with its frame.
    emit menuRequested(
        index, by_mouse ? event->globalPos() : viewport()->mapToGlobal(visualRect(index).center()));
    event->accept();
}
