#pragma once

// A stepper: the up and down arrows of a spin box without its number, for a
// value that a label beside it already shows.

#include <QSpinBox>

class QMStepper : public QSpinBox {
    Q_OBJECT
public:
    explicit QMStepper(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
};
