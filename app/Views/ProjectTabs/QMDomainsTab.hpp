#pragma once

// The Domains tab of a project: whether the system's `.test` routing works
// (with a way to the Routing page when it needs attention), the project's one
// custom `.test` host name with adding and removing, and how it all works.
// Adding and removing go through the application state, which registers the
// name with the proxy, saves the project, switches the routing on when it is
// off and refreshes the HTTPS certificate. A host name is checked against the
// host-name rule before anything starts.

// Qt first: moc reads the standard headers after it.
#include <QWidget>

#include "Models/QMProject.hpp"
#include "Views/Binding/QMStateAction.hpp"


#include <optional>
#include <string>

class QCheckBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QVBoxLayout;
class QMAppViewModel;
class QMServerViewModel;

class QMDomainsTab : public QWidget {
    Q_OBJECT

public:
    QMDomainsTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                 QWidget* parent = nullptr);
    void setProject(const QMProject& project);

    // True when routing is off or another program holds a proxy port.
    bool routingNeedsAttention() const;
    QString routingSummaryText() const;
    // The note under the add-domain form.
    QString domainSetupNote() const;
    bool hostnameInUse() const;

    const std::string& newHostname() const { return newHostname_; }
    bool sslEnabled() const { return sslEnabled_; }
    const std::optional<std::string>& domainError() const { return domainError_; }
    // The add-domain sheet while it is open.
    QDialog* addDomainSheet() const { return sheet_; }

    // The actions of the buttons.
    void openAddDomainSheet();
    void addDomain();
    void removeDomain();

private:
    void rebuild();
    void refreshSheet();
    void setDomainError(std::optional<std::string> error);
    // Shows a failed change of the domain in the tab (or its sheet).
    QMStateAction::Report domainErrorReport();
    void buildSheet();

    QMProject project_;
    QMAppViewModel& appVM_;
    std::string newHostname_;
    bool sslEnabled_ = false;
    std::optional<std::string> domainError_;

    QVBoxLayout* sections_ = nullptr;
    QDialog* sheet_ = nullptr;
    QLineEdit* hostnameField_ = nullptr;
    QCheckBox* sslSwitch_ = nullptr;
    QWidget* inUseWarning_ = nullptr;
    QLabel* inUseText_ = nullptr;
    QLabel* noteIcon_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QMessageBox* errorAlert_ = nullptr;
};
