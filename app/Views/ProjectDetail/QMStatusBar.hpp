#pragma once

// The thin bar along the bottom of a project's detail: the server's state as a
// dot and a short text, one button that starts or stops the server, a chip
// with the project's address that opens it in the browser, and pills telling
// whether the services the project depends on run. It keeps no state of its
// own: it follows the application state and the project's server model.

#include <QPointer>
#include <QWidget>

#include "Models/QMProject.hpp"
#include "Services/Launchers/QMWorkspace.hpp"

#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QMAppViewModel;
class QMServerViewModel;
class QMStatusDot;

class QMStatusBar : public QWidget {
    Q_OBJECT

public:
    QMStatusBar(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QWidget* parent = nullptr);

    // The detail view hands in the updated record.
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes the bar.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // What the open chip starts (the desktop's browser by default).
    QMProjectLaunchers launchers = QMProjectLaunchers::desktop();

    struct Pill {
        QString name;
        QString symbol;
        bool running = false;
        bool operator==(const Pill&) const = default;
    };
    // DNS, Proxy, the linked database's engine, Redis, SSL: those shown.
    static std::vector<Pill> pills(const QMProject& project, const QMAppViewModel& appVM);

    QString statusText() const;
    void openProject();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    void refresh();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMStatusDot* dot_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* spinner_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QToolButton* open_ = nullptr;
    QHBoxLayout* pills_ = nullptr;
    std::vector<Pill> shownPills_;
};
