#pragma once

// "Network Services": the live state of the DNS responder, the proxy's HTTP
// and HTTPS listeners and the `.test` routing, with every repair the
// application knows — switching the routing on and off, updating or
// re-pointing it, stopping the processes that hold the proxy ports, and
// retrying. It keeps no state: it shows the application state and hands each
// action to it as one call.

#include <QPointer>
#include <QWidget>

class QMAppViewModel;
class QVBoxLayout;

namespace qm::servicesStyle {
class Coalesced;
}

class QMNetworkServicesSection : public QWidget {
    Q_OBJECT
public:
    explicit QMNetworkServicesSection(QMAppViewModel& appVM, QWidget* parent = nullptr);

    // Brings the rows in line with the state now (they follow it on the next
    // turn of the event loop anyway).
    void refresh();

private:
    void rebuild();
    QWidget* routingRow(QWidget* parent);
    QWidget* conflictBlock(QWidget* parent);

    QPointer<QMAppViewModel> appVM_;
    QVBoxLayout* content_ = nullptr;
    qm::servicesStyle::Coalesced* rebuild_ = nullptr;
};
