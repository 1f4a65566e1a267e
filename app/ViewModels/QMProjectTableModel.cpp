/*
 * Presents the state's projects as a flat table of name, address and server status. Cells are read
 * from the state on demand; the model itself keeps just the row count and the set of server models
 * it listens to. A change of the project list resets the whole table, while a server change
 * repaints one row and a test routing change repaints the address column.
 */
#include "ViewModels/QMProjectTableModel.hpp"

#include "ViewModels/QMAppViewModel.hpp"

QMProjectTableModel::QMProjectTableModel(QMAppViewModel* state, QObject* parent)
    : QAbstractTableModel(parent), state_(state) {
    rows_ = static_cast<int>(state->projects().size());
    connect(state, &QMAppViewModel::projectsChanged, this, &QMProjectTableModel::reload);
    connect(state, &QMAppViewModel::testRoutingEnabledChanged, this, [this] {
        // With no rows, rows_ - 1 would be -1 and give an invalid index.
        if (rows_ > 0) Q_EMIT dataChanged(index(0, address), index(rows_ - 1, address));
    });
    watchServers();
}

void QMProjectTableModel::reload() {
    beginResetModel();
    // The row count changes only between the begin and end calls, as views rely on rowCount()
    // matching the announced reset.
    rows_ = state_ ? static_cast<int>(state_->projects().size()) : 0;
    endResetModel();
    // Projects added since the last load have server models that aren't connected yet.
    watchServers();
}

void QMProjectTableModel::watchServers() {
    if (!state_) return;
    for (const auto& project : state_->projects()) {
        auto* model = state_->serverViewModel(project);
        // One connection per model, however often the list reloads.
        if (watched_.count(model)) continue;
        watched_.insert(model);
        // The address has to leave the set when the model dies; otherwise a new model allocated at
        // the same address would count as watched and never be connected.
        connect(model, &QObject::destroyed, this, [this, model] { watched_.erase(model); });
        // Captures the project's id and not its row, because rows can shift between reloads; the
        // row is searched for at each signal, and a removed project matches none.
        connect(model, &QMServerViewModel::serverChanged, this, [this, id = project.id] {
            if (!state_) return;
            const auto& list = state_->projects();
            for (int row = 0; row < static_cast<int>(list.size()); ++row)
                if (list[static_cast<std::size_t>(row)].id == id)
                    Q_EMIT dataChanged(index(row, 0), index(row, count - 1));
        });
    }
}

// A table has no child rows, so any valid parent gets 0.
int QMProjectTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int QMProjectTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Column::count);
}

QString QMProjectTableModel::statusText(int status) {
    switch (static_cast<QMServerStatus>(status)) {
    case QMServerStatus::stopped: return QStringLiteral("Stopped");
    case QMServerStatus::starting: return QStringLiteral("Starting");
    case QMServerStatus::building: return QStringLiteral("Building");
    case QMServerStatus::running: return QStringLiteral("Running");
    case QMServerStatus::stopping: return QStringLiteral("Stopping");
    case QMServerStatus::error: return QStringLiteral("Error");
    }
    // Reached by a number outside the enum; without a default label, compilers can warn when a new
    // status isn't handled.
    return {};
}

QVariant QMProjectTableModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the live list and not against rows_, since the list may already
    // be shorter before reload() has run.
    if (!state_ || !index.isValid() || index.row() >= static_cast<int>(state_->projects().size())) return {};
    const auto& project = state_->projects()[static_cast<std::size_t>(index.row())];
    if (role == projectIDRole) return QString::fromStdString(project.id.uuidString());
    // Looks up the server model without asking for a new one, so painting a cell has no side
    // effects; a project without a model shows as stopped.
    auto* server = state_->existingServerViewModel(project.id);
    const auto status = server ? server->status() : QMServerStatus::stopped;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case name: return QString::fromStdString(project.name);
        case address: return QString::fromStdString(project.browserAddress(state_->testRoutingEnabled()));
        // Needs the Column:: prefix because the local variable status hides the enumerator.
        case Column::status: {
            auto text = statusText(static_cast<int>(status));
            // The message is added only when there is one: "Error: port in use" with it, plain
            // "Error" without.
            if (status == QMServerStatus::error && server && server->server().errorMessage)
                text += QStringLiteral(": ") + QString::fromStdString(*server->server().errorMessage);
            return text;
        }
        default: return {};
        }
    }
    if (role == Qt::ToolTipRole && index.column() == name) return QString::fromStdString(project.path.string());
    if (role == Qt::ForegroundRole && index.column() == Column::status) {
        switch (status) {
        case QMServerStatus::running: return QColor(0x1e, 0x8e, 0x3e);
        case QMServerStatus::error: return QColor(0xc5, 0x22, 0x1f);
        case QMServerStatus::stopped: return QColor(0x6b, 0x6b, 0x6b);
        // Starting, building and stopping share this colour.
        default: return QColor(0xb0, 0x6d, 0x00);
        }
    }
    return {};
}

QVariant QMProjectTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case name: return QStringLiteral("Project");
    case address: return QStringLiteral("Address");
    case Column::status: return QStringLiteral("Server");
    default: return {};
    }
}
