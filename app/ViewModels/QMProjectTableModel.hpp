#pragma once

// The projects as a table for the views: name, address and server status, one
// row per project in the state's order. Follows the application state and each
// project's server model.

#include <QAbstractTableModel>
#include <QColor>
#include <QPointer>

#include <set>

class QMAppViewModel;

class QMProjectTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { name, address, status, count };
    // The project's id (text) of a row, under this role in every column.
    static constexpr int projectIDRole = Qt::UserRole + 1;

    explicit QMProjectTableModel(QMAppViewModel* state, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // "Running", "Stopped", …: the text the views show for a server status.
    static QString statusText(int status);

private:
    void reload();
    void watchServers();

    QPointer<QMAppViewModel> state_;
    std::set<const QObject*> watched_;  // server models whose changes reach the rows
    int rows_ = 0;
};
