#pragma once

// The window-wide Routing page: the local network services with the `.test`
// routing controls at the top (enabling and disabling run one root script
// after one administrator prompt; a cancelled prompt changes nothing, and a
// session that cannot show the prompt says so), then every project's `.test`
// domain in sidebar order with its actions: open it in the browser, copy the
// host name, show the project, and remove the domain after a confirmation.
// The page adds no domains and keeps no domain data of its own.

// Qt first: moc reads the standard headers after it.
#include <QWidget>

#include "Models/QMDomain.hpp"
#include "Models/QMProject.hpp"

#include <QUrl>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QMenu;
class QMessageBox;
class QVBoxLayout;
class QMAppViewModel;

class QMRoutingPage : public QWidget {
    Q_OBJECT

public:
    struct Entry {
        QMProject project;
        QMDomain domain;
    };
    // A removal waiting for the developer's confirmation.
    struct Removal {
        QMProject project;
        QMDomain domain;
    };

    explicit QMRoutingPage(QMAppViewModel& appVM, QWidget* parent = nullptr);

    // Opens an address in the browser (default: the desktop's handler); only
    // http and https addresses are ever handed to it.
    std::function<void(const QUrl&)> openURL;

    // The projects with a domain, in sidebar order with every group open.
    std::vector<Entry> entries() const;
    // "None", "1 domain", "2 domains".
    static QString countText(std::size_t count);
    // "https://<host>" or "http://<host>"; invalid for a host that forms no address.
    static QUrl address(const QMDomain& domain);

    const std::optional<Removal>& pendingRemoval() const { return pendingRemoval_; }
    const std::optional<std::string>& failure() const { return failure_; }
    // The context menu of an entry's row.
    QMenu* contextMenu(const Entry& entry, QWidget* parent);

    // The row actions.
    void open(const Entry& entry);
    void showProject(const Entry& entry);
    void copyHostname(const Entry& entry);
    void requestRemoval(const Entry& entry);
    // The confirmation's buttons.
    void confirmRemoval();
    void cancelRemoval();

private:
    void rebuild();
    QWidget* row(const Entry& entry);
    void setFailure(std::optional<std::string> failure);
    void refreshRoutingFailure();

    QMAppViewModel& appVM_;
    std::optional<Removal> pendingRemoval_;
    std::optional<std::string> failure_;

    QLabel* count_ = nullptr;
    QLabel* routingFailure_ = nullptr;
    QVBoxLayout* domains_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    QMessageBox* failureAlert_ = nullptr;
};
