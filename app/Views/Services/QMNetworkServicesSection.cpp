#include "Views/Services/QMNetworkServicesSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMNetworkServicesSection::QMNetworkServicesSection(QMAppViewModel&, QWidget* parent)
    : QGroupBox(QStringLiteral("Network Services"), parent) {
    setObjectName(QStringLiteral("networkServicesSection"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("The DNS server, the proxy and the .test routing show here."), this));
}
