#pragma once

// The Routes tab of a project: the HTTP routes its application registers, as
// the application itself lists them (`<target> routes`, run from this
// application with the project's toolchain), in a filterable table with a
// colour per method. A double click on a plain GET route opens it in the
// browser while the server runs. Its cells are table items, painted as they
// scroll into view (a route with parameters gets its "parameter" badge from
// the path column's delegate), never a widget per route.
//
// Object names: "routesTab"; "routesFilter", "routesReadAt", "routesCount",
// "routesRefresh", "routesTable"; the content states "routesReading",
// "routesFailure" (with "routesTryAgain") and "routesNone".

#include <QObject>  // before the kit's headers, which moc reads only after Qt's

#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Core/QMDate.hpp"
#include "Services/Projects/Servers/QMVaporCommand.hpp"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QMAppViewModel;
class QMServerViewModel;
class QPushButton;
class QStackedWidget;
class QTableWidget;

class QMRoutesTab : public QWidget {
    Q_OBJECT

public:
    QMRoutesTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                QWidget* parent = nullptr);
    ~QMRoutesTab() override;

    void setProject(const QMProject& project);

    // Reads the routes again (Refresh and Try Again do).
    void load();

    const std::vector<QMRoute>& routes() const { return routes_; }
    const std::optional<std::string>& failure() const { return failure_; }
    bool isLoading() const { return loading_ > 0; }
    std::vector<QMRoute> filtered() const;
    void setFilter(const QString& text);
    // Opens a route as a double click does.
    void openRoute(const std::string& routeID);

    static QColor methodColor(const std::string& method);
    // Set on a path cell whose route has parameters (":name", "*").
    static constexpr int parameterRole = Qt::UserRole + 1;

    // How the routes are read (the server model's reading by default) and how
    // a URL is opened (the desktop's browser by default); tests replace them.
    std::function<qm::async<QMVaporCommand::RoutesOutcome>(QMProject)> readRoutes;
    std::function<void(const std::string&)> openURL;

protected:
    void showEvent(QShowEvent* event) override;

private:
    qm::async<void> run(QMProject project);
    bool isBuilding() const;
    void render();
    void renderTable();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    std::vector<QMRoute> routes_;
    std::optional<std::string> failure_;
    int loading_ = 0;
    std::optional<QMDate> loadedAt_;
    QString filter_;
    bool appeared_ = false;
    std::vector<QMTask> tasks_;

    QLineEdit* filterField_ = nullptr;
    QLabel* readAt_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* reading_ = nullptr;
    QWidget* failed_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QWidget* none_ = nullptr;
    QTableWidget* table_ = nullptr;
};
