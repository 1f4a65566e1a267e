#pragma once

// The rows of a query result as a table model for the browser's grid: NULL
// shows as "NULL" and empty text as "—", both faint; every cell one line, cut
// after `shownLimit` characters (the edit role holds the whole value).

#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include <QAbstractTableModel>
#include <QColor>

class QMQueryResultTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void setResult(const QMQueryResult& result);
    const QMQueryResult& result() const { return result_; }
    void setFaintColor(QColor color) { faint_ = color; }

    static constexpr qsizetype shownLimit = 500;
    static QString shownText(const QMQueryCell& cell);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QMQueryResult result_;
    QColor faint_ = QColor(140, 140, 140);
};
