#pragma once

// The small capsule over the bottom-left corner of the mail preview while a
// link is under the pointer: where a click would lead, with a warning when
// the link leaves this machine ("Leaves this Mac") or will not open ("Won’t
// open"). It takes no clicks: they reach the mail beneath it.

#include "Services/Mail/QMMailLink.hpp"

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

class QMMailLinkStatusBar : public QWidget {
    Q_OBJECT

public:
    explicit QMMailLinkStatusBar(QWidget* parent = nullptr);

    const QMMailLink& link() const { return link_; }
    void setLink(const QMMailLink& link);

    // By the link's kind: globe (leaves this machine), safari (a web link to
    // this machine), envelope (a mail link), nosign (will not open).
    static QString symbol(const QMMailLink& link);
    // "Leaves this Mac", "Won’t open", or empty.
    static QString note(const QMMailLink& link);
    static QColor noteColor(const QMMailLink& link);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QMMailLink link_;
    QLabel* symbol_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* note_ = nullptr;
};
