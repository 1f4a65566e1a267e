#pragma once

// The question asked before a database engine is stopped. Every database of
// one engine type runs in one server process, so stopping one stops them all
// and cuts off the running projects that use any of them. The prompt stays
// silent when the stop touches nothing else; otherwise a modal alert names
// the databases and projects it affects.

#include "Models/QMDatabase.hpp"

#include <QString>

#include <optional>
#include <string>
#include <vector>

class QMAppViewModel;
class QMessageBox;
class QWidget;

struct QMEngineStopPrompt {
    QMEngineStopPrompt() = delete;

    // True: go ahead and stop; false: the developer cancelled. Blocks in a
    // modal alert only when other databases share the engine or active
    // projects use it.
    static bool confirm(const QMDatabase& stopping, QMAppViewModel& appVM, QWidget* parent = nullptr);

    // The alert's informative text; none when no alert is needed.
    // `databases` names every database sharing the engine (the stopped one
    // included), `activeProjects` the affected running projects.
    static std::optional<std::string> message(QMDatabaseType engine, std::vector<std::string> databases,
                                              std::vector<std::string> activeProjects);

    // The alert itself, not yet shown: "Stop <engine>?", the text, and the
    // buttons "Stop <engine>" (default) and "Cancel".
    static QMessageBox* makeAlert(QMDatabaseType engine, const QString& text, QWidget* parent = nullptr);

    // The question before an engine is uninstalled, always asked: what it
    // stops, naming `databases` (every database the engine runs) and the
    // running projects that use them, and that its records stay.
    static std::string uninstallMessage(QMDatabaseType engine, std::vector<std::string> databases,
                                        std::vector<std::string> activeProjects);
    // "Uninstall <engine>?", the text of the engine's databases and running
    // projects, and the buttons "Uninstall" and "Cancel" (the default), not
    // yet shown; window-modal over `parent`, and deleted once answered.
    static QMessageBox* makeUninstallAlert(QMDatabaseType engine, QMAppViewModel& appVM, QWidget* parent = nullptr);

    // Names joined as an English list: "a", "a and b", "a, b, and c".
    static std::string listed(const std::vector<std::string>& names);
};
