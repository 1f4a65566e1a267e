/*
 * Asks the developer before an engine is stopped or uninstalled. For a stop, confirm() gathers the
 * names affected, message() decides from them whether a question is needed at all, and makeAlert()
 * builds the box that confirm() then runs to get a yes or no. For an uninstall,
 * makeUninstallAlert() gathers the names by engine type, takes its wording from uninstallMessage()
 * and returns the box unshown, so its caller shows it and reads the answer. The text functions
 * sort their own copies of the names and touch no widgets.
 */
#include "Views/Databases/QMEngineStopPrompt.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Models/Env/QMEngineUse.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace {

std::string engineName(QMDatabaseType engine) { return std::string(qm::displayName(engine)); }

}  // namespace

std::string QMEngineStopPrompt::listed(const std::vector<std::string>& names) {
    // The order is the caller's, which is why the text functions sort first. For a, b and c the
    // loop stops one short of the end and yields "a, b, ", and the last name follows as "and c".
    if (names.empty()) return {};
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " and " + names[1];
    std::string text;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) text += names[i] + ", ";
    return text + "and " + names.back();
}

std::optional<std::string> QMEngineStopPrompt::message(QMDatabaseType engine, std::vector<std::string> databases,
                                                       std::vector<std::string> activeProjects) {
    const auto n = databases.size();
    const auto p = activeProjects.size();
    // The stopped database is itself in the list, so a single name means that no other one shares
    // the server. One database and no project gives no text, and confirm() then goes ahead without
    // asking; one database and one project still asks, with the second paragraph alone.
    if (n < 2 && p == 0) return std::nullopt;
    const std::string e = engineName(engine);
    std::vector<std::string> paragraphs;
    if (n >= 2) {
        std::sort(databases.begin(), databases.end());
        // Two databases read as "both" in both places; three read as "all 3 of your" databases,
        // with "every one" stopped.
        const std::string q = n == 2 ? "both" : "all " + std::to_string(n);
        const std::string r = n == 2 ? "both" : "every one";
        paragraphs.push_back("One " + e + " server runs " + q + " of your " + e + " databases, so this stops " + r +
                             ": " + listed(databases) + ".");
    }
    if (p >= 1) {
        std::sort(activeProjects.begin(), activeProjects.end());
        paragraphs.push_back(listed(activeProjects) + " " + (p == 1 ? "is" : "are") + " running and will lose " +
                             (p == 1 ? "its" : "their") + " database.");
    }
    std::string text;
    for (const auto& paragraph : paragraphs) {
        // The blank line goes in only between paragraphs, so a text of one paragraph starts and
        // ends without it.
        if (!text.empty()) text += "\n\n";
        text += paragraph;
    }
    return text;
}

QMessageBox* QMEngineStopPrompt::makeAlert(QMDatabaseType engine, const QString& text, QWidget* parent) {
    const QString e = QString::fromStdString(engineName(engine));
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Stop ") + e + QStringLiteral("?"),
                                  QStringLiteral("Stop ") + e + QStringLiteral("?"), QMessageBox::NoButton, parent);
    alert->setObjectName(QStringLiteral("engineStopPrompt"));
    alert->setInformativeText(qm::outside::rich(text));
    auto* stop = alert->addButton(QStringLiteral("Stop ") + e, QMessageBox::AcceptRole);
    stop->setObjectName(QStringLiteral("stopEngine"));
    auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelStop"));
    // confirm() finds the Stop button again through defaultButton(), so the default has to stay on
    // this button.
    alert->setDefaultButton(stop);
    alert->setEscapeButton(cancel);
    return alert;
}

bool QMEngineStopPrompt::confirm(const QMDatabase& stopping, QMAppViewModel& appVM, QWidget* parent) {
    std::vector<std::string> databases;
    for (const auto& database : QMEngineUse::databases(stopping, appVM.databases())) databases.push_back(database.name);
    std::vector<std::string> projects;
    // A SQLite file has no server: stopping it cuts off nobody else.
    if (stopping.type != QMDatabaseType::sqlite)
        for (const auto& project : appVM.activeProjects(stopping.type)) projects.push_back(project.name);
    const auto text = message(stopping.type, std::move(databases), std::move(projects));
    if (!text) return true;
    // The parent may go while the question waits (its record removed), and
    // the question with it: then nothing was chosen.
    QPointer<QMessageBox> alert = makeAlert(stopping.type, QString::fromStdString(*text), parent);
    alert->setWindowModality(Qt::ApplicationModal);
    auto* stop = alert->defaultButton();
    if (auto* window = parent ? parent->window() : nullptr) {
        window->raise();
        window->activateWindow();
    }
    alert->exec();
    if (!alert) return false;
    // Cancel and Escape both end up as a different button, so only a click on Stop, or Enter on
    // it, returns true.
    const bool chosen = alert->clickedButton() == stop;
    alert->deleteLater();
    return chosen;
}

std::string QMEngineStopPrompt::uninstallMessage(QMDatabaseType engine, std::vector<std::string> databases,
                                                 std::vector<std::string> activeProjects) {
    const std::string e = engineName(engine);
    std::string text;
    // There is no silent case as in message(): with no databases the text says so, and the
    // paragraph on running projects is added independently of that.
    if (databases.empty()) {
        text = "No database uses " + e + ".";
    } else {
        std::sort(databases.begin(), databases.end());
        text = "This stops " + e + " and with it " + (databases.size() == 1 ? "your database " : "your databases ") +
               listed(databases) + ". They keep their records, and can start again once " + e +
               " is installed again, on the same port.";
    }
    if (!activeProjects.empty()) {
        std::sort(activeProjects.begin(), activeProjects.end());
        const bool one = activeProjects.size() == 1;
        text += "\n\n" + listed(activeProjects) + " " + (one ? "is" : "are") + " running and will lose " +
                (one ? "its" : "their") + " database.";
    }
    return text;
}

QMessageBox* QMEngineStopPrompt::makeUninstallAlert(QMDatabaseType engine, QMAppViewModel& appVM, QWidget* parent) {
    std::vector<std::string> databases;
    std::vector<std::string> projects;
    // A SQLite file has no server process whose end could cut anyone off, so no names are gathered
    // for it.
    if (engine != QMDatabaseType::sqlite) {
        for (const auto& database : appVM.databases())
            if (database.type == engine) databases.push_back(database.name);
        for (const auto& project : appVM.activeProjects(engine)) projects.push_back(project.name);
    }
    const QString e = QString::fromStdString(engineName(engine));
    const QString title = QStringLiteral("Uninstall ") + e + QStringLiteral("?");
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    alert->setObjectName(QStringLiteral("engineUninstallPrompt"));
    alert->setInformativeText(
        qm::outside::rich(QString::fromStdString(uninstallMessage(engine, std::move(databases), std::move(projects)))));
    auto* uninstall = alert->addButton(QStringLiteral("Uninstall"), QMessageBox::DestructiveRole);
    uninstall->setObjectName(QStringLiteral("confirmUninstall"));
    auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelUninstall"));
    // The reverse of makeAlert(): here Enter cancels, and uninstalling takes a deliberate choice
    // of the other button.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(Qt::WindowModal);
    // deleteLater() waits for the event loop, so other handlers of finished() can still ask the
    // alert which button was clicked. A caller must not keep the plain pointer beyond that.
    QObject::connect(alert, &QDialog::finished, alert, &QObject::deleteLater);
    return alert;
}
