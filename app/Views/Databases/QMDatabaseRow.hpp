#pragma once

// One database record as a list row.
//
// Placeholder: the full row (status badge, start and stop, actions menu,
// connection URL, data folder, last error) lands with the databases tab;
// until then it shows the name, the engine and the status.

// A standard header first: moc reads the library headers these pull in.
#include <optional>

#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMAppViewModel;

class QMDatabaseRow : public QWidget {
    Q_OBJECT
public:
    struct LinkAction {
        QString label;
        std::function<void()> perform;
    };

    QMDatabaseRow(QMDatabase database, QMAppViewModel& appVM, QWidget* parent = nullptr, bool showActions = true,
                  std::optional<LinkAction> linkAction = std::nullopt);

    const QMDatabase& database() const { return database_; }
    void setDatabase(QMDatabase database);

private:
    QMDatabase database_;
    QLabel* label_ = nullptr;
};
