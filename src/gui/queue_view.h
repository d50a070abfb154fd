#pragma once

#include <QColor>
#include <QListView>
#include <QStyledItemDelegate>
#include <vector>

#include "gui/queue_model.h"
#include "pipeline/engine/work_list.h"

// The colour of a row's state ("Done in 0:12", "Failed: …") on the list's background.
QColor state_colour(RowState state, const QPalette& palette);
// The colour of the totals when the files will not fit, on the window's background.
QColor warning_colour(const QPalette& palette);

// Draws one row of the list in two lines beside the picture: the name with where it stands at the
// right, then what the item is and what it will become. It only draws what the model holds.
class QueueRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int picture_width = 64;
    static constexpr int picture_height = 36;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list of items. Delete asks for the selected rows to be taken out; the window decides which
// may go. Empty, it says what can be dropped on it, in its middle and to a screen reader.
class QueueView : public QListView {
    Q_OBJECT
  public:
    explicit QueueView(QWidget* parent = nullptr);

    static QString empty_hint();
    void setModel(QAbstractItemModel* model) override;
    // The ring drawn around the current row while the list has the keyboard focus.
    void set_focus_colour(const QColor& colour);
    QColor focus_colour() const { return focus_colour_; }

  signals:
    void removeRequested(const std::vector<vc::ItemId>& ids);
    // The context menu of the row at `index` is wanted at `global` (the mouse's place, or for the
    // menu key the middle of the current row).
    void menuRequested(const QModelIndex& index, const QPoint& global);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    bool empty() const;
    QColor focus_colour_;
    // The hint comes and goes with the rows.
    void rows_changed();
};
