/*
 * Hides a spin box's number field and narrows the size it asks for to the arrows alone.
 */
#include "Views/Widgets/QMStepper.hpp"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

QMStepper::QMStepper(QWidget* parent) : QSpinBox(parent) {
    // Nothing to type or select: the arrows and the arrow keys change it.
    lineEdit()->hide();
    lineEdit()->setReadOnly(true);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize QMStepper::sizeHint() const {
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    const QSize full = QSpinBox::sizeHint();
    // The style places the arrow within this rectangle, so it is set before asking. An arrow 18
    // wide and a frame of 2 give 18 + 4 + 2 = 24.
    option.rect = QRect(QPoint(0, 0), full);
    const QRect up = style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, this);
    const int frame = style()->pixelMetric(QStyle::PM_SpinBoxFrameWidth, &option, this);
    return {up.width() + 2 * frame + 2, full.height()};
}
