#pragma once

// "Network Services": the live state of the DNS responder, the proxy's HTTP
// and HTTPS listeners, the `.test` routing and the trust in the local
// certificate authority (once there is one), with every repair the
// application knows — switching the routing on and off, updating or
// re-pointing it, stopping the processes that hold the proxy ports, and
// retrying. It keeps no state: it shows the application state and hands each
// action to it as one call.

#include <QPointer>
#include <QWidget>

class QMAppViewModel;
class QMCATrustRow;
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

protected:
    // Reads the authority's trust afresh, so that its row appears once there is one.
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    QWidget* routingRow(QWidget* parent);
    QWidget* conflictBlock(QWidget* parent);

    QPointer<QMAppViewModel> appVM_;
    // The rows built again from the state; the authority's trust row below
    // them stays (it reads its trust when shown).
    QVBoxLayout* content_ = nullptr;
    QWidget* caRow_ = nullptr;
    QMCATrustRow* caTrust_ = nullptr;
    qm::servicesStyle::Coalesced* rebuild_ = nullptr;
};
