#pragma once

// A filled circle in the colour of a server's status: grey stopped, yellow
// while starting, building or stopping, green running, red on error.

#include "Models/QMServer.hpp"

#include <QWidget>

class QMStatusDot : public QWidget {
public:
    explicit QMStatusDot(QMServerStatus status = QMServerStatus::stopped, int size = 8, QWidget* parent = nullptr);

    QMServerStatus status() const { return status_; }
    void setStatus(QMServerStatus status);
    int dotSize() const { return size_; }
    static QColor color(QMServerStatus status, const QPalette& palette);

    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QMServerStatus status_;
    int size_;
};
