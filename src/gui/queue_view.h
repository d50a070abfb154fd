#pragma once

#include <QListView>
#include <QStyledItemDelegate>
#include <vector>

#include "pipeline/work_list.h"

// Draws one row of the list: the picture at the left, then the name, what the item is, what it
// will become and where it stands, one line each. It only draws what the model holds.
class QueueRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int picture_width = 96;
    static constexpr int picture_height = 54;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list of items. Delete asks for the selected rows to be taken out; the window decides which
// may go.
class QueueView : public QListView {
    Q_OBJECT
  public:
    explicit QueueView(QWidget* parent = nullptr);

  signals:
    void removeRequested(const std::vector<vc::ItemId>& ids);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};
