#pragma once

// The pieces the sidebar draws itself: the list (which also lets a group row
// be dragged although it is never selected), the row painter for groups and
// projects, and the destination rows pinned below the list.

// Qt first: moc reads the standard headers after it.
#include <QAbstractButton>

#include "Models/QMSidebarSelection.hpp"

#include <QAbstractButton>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>

class QMSidebarTree : public QTreeView {
    Q_OBJECT
public:
    explicit QMSidebarTree(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // A click on a group row (or its chevron) leaves the selection alone.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;

private:
    QPersistentModelIndex pressedGroup_;
    QPoint pressedAt_;
};

class QMSidebarDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QMSidebarDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // A click on a group's disclosure chevron.
    std::function<void(const QModelIndex&)> onToggleGroup;

    // Where the chevron of a group row lies.
    static QRect chevronRect(const QRect& row);
};

class QMDestinationRow : public QAbstractButton {
    Q_OBJECT
public:
    QMDestinationRow(QMSidebarSelection selection, const QString& title, const QString& symbol, QWidget* parent = nullptr);

    const QMSidebarSelection& selection() const { return selection_; }
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return highlighted_; }
    // 0 hides the badge.
    void setBadge(int count);
    int badge() const { return badge_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QMSidebarSelection selection_;
    QString symbol_;
    bool highlighted_ = false;
    int badge_ = 0;
};
