#pragma once

// The eject guard's alerts as application-modal message boxes: the alert's
// message and informative text, its buttons in order (the first is the
// default), and the index of the pressed button handed back; a box the guard
// withdraws, or one closed without a button, answers -1.

#include "ViewModels/Shell/QMEjectGuard.hpp"

class QWidget;

struct QMEjectAlerts {
    static QMEjectGuard::Presenter presenter(QWidget* parent = nullptr);
};
