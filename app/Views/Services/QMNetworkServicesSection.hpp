#pragma once

// Stand-in until the network services section lands: a "Network Services"
// section with a label saying what will be shown here.

#include <QGroupBox>

class QMAppViewModel;

class QMNetworkServicesSection : public QGroupBox {
    Q_OBJECT

public:
    explicit QMNetworkServicesSection(QMAppViewModel& appVM, QWidget* parent = nullptr);
};
