#pragma once

// The words for a project server's state, as the status bar and the overview's
// server controls show them, and the small pieces both rows are made of.

#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Services/Projects/Files/QMProjectReachability.hpp"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>
#include <string>

class QAbstractButton;
class QMServerViewModel;
class QPalette;
class QWidget;

namespace QMServerStatusText {

// The status bar's text. A stopped or failed server whose folder cannot be
// reached says why; a failed one shows its error message when it has one
// (even an empty one), else "Error".
QString bar(const QMServer& server, const std::string& buildProgress, const QMProjectReachability::Status& folder);

// The overview's text: as the bar's, but a running server names its port, and
// `unreachableFolder` is the folder's state when the project is listed as
// unreachable (none otherwise).
QString controls(const QMServer& server, const std::string& buildProgress,
                 const std::optional<QMProjectReachability::Status>& unreachableFolder);

}  // namespace QMServerStatusText

namespace QMServerActions {

// Each starts a task of its own on the server model and returns at once; the
// outcome shows in the model's status.
void start(QPointer<QMServerViewModel> model, const QMProject& project);
void stop(QPointer<QMServerViewModel> model);
void restart(QPointer<QMServerViewModel> model, const QMProject& project);

// The project's address for the browser, when it forms an http or https URL.
std::optional<QUrl> projectURL(const QMProject& project, bool testRoutingEnabled);

}  // namespace QMServerActions

namespace qm::detailstyle {

// The window text at the secondary (0.6) or tertiary (0.4) strength.
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
// Sets the text colour of a label or button.
void setTextColor(QWidget* widget, const QColor& color);
// A small indeterminate progress indicator.
QWidget* spinner(QWidget* parent);
// Gives a button a tinted symbol and the same tint for its title.
void decorate(QAbstractButton* button, const QString& symbol, const QColor& tint);
// The destructive red.
QColor destructive();

}  // namespace qm::detailstyle
