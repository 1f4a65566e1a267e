#pragma once

// The rows of a query result as a table model for the browser's grid: NULL
// shows as "NULL" and empty text as "—", both faint; every cell one line, cut
// after `shownLimit` characters (the edit role holds the whole value). Only
// the cell being edited is editable; what is typed there goes to the edit
// handler, and the rows stay as they were read until the edit is saved.

#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include <QAbstractTableModel>
#include <QColor>

#include <functional>

class QMQueryResultTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void setResult(const QMQueryResult& result);
    const QMQueryResult& result() const { return result_; }
    void setFaintColor(QColor color) { faint_ = color; }
    // The cell being edited; a negative row for none.
    void setEditingCell(int row, int column) {
        editingRow_ = row;
        editingColumn_ = column;
    }
    void setEditHandler(std::function<void(const QString&)> handler) { editHandler_ = std::move(handler); }

    static constexpr qsizetype shownLimit = 500;
    static QString shownText(const QMQueryCell& cell);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

private:
    QMQueryResult result_;
    QColor faint_ = QColor(140, 140, 140);
    int editingRow_ = -1;
    int editingColumn_ = -1;
    std::function<void(const QString&)> editHandler_;
};
