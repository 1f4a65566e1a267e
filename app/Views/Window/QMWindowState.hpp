#pragma once

// The main window's state between launches, as a desktop keeps it for its
// windows: the window's geometry, the sidebar's width (the split's state),
// the sidebar selection and the project tab last shown. It lives in a QSettings
// file of its own beside the settings suite (one per suite, so a scratch state
// keeps its own), written on close and at quit.

#include "Models/QMSidebarSelection.hpp"
#include "Views/ProjectDetail/QMDetailTab.hpp"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <set>

class QMWindowState {
public:
    struct Saved {
        QByteArray geometry;  // QWidget::saveGeometry
        QByteArray split;     // QSplitter::saveState
        std::set<QMSidebarSelection> selection;
        std::optional<QMDetailTab> tab;
        bool operator==(const Saved&) const = default;
    };

    explicit QMWindowState(QString file = defaultFile());

    // "<suite>.window.conf" beside the settings suite's file.
    static QString defaultFile();
    const QString& file() const { return file_; }

    Saved load() const;
    void save(const Saved& saved) const;

    // A selection as text ("project:<UUID>", "services", …) and back; unknown
    // entries are left out.
    static QStringList encode(const std::set<QMSidebarSelection>& selection);
    static std::set<QMSidebarSelection> decode(const QStringList& entries);

private:
    QString file_;
};
