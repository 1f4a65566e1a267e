#pragma once

// One request of the request log, drawn in the Logs tab's list: method, path,
// status, duration and time of day. The list shows thousands of entries, so a
// row is painted by this delegate rather than built from widgets; its rules
// (colours, the duration's text) are static for the tab and its tests.

#include <QObject>  // before the kit's headers, which moc reads only after Qt's

#include "Models/QMLogEntry.hpp"

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>

class QMLogRow : public QStyledItemDelegate {
    Q_OBJECT

public:
    // The model's role holding the row's QMLogEntry (as a pointer into the
    // tab's filtered list, valid while the model is).
    static constexpr int entryRole = Qt::UserRole + 1;

    using QStyledItemDelegate::QStyledItemDelegate;

    static QString methodText(QMHTTPMethod method);
    static QColor methodColor(QMHTTPMethod method);
    static QColor statusBackground(QMStatusCategory category);
    // "—" for status 0; the code in decimal otherwise.
    static QString statusText(const QMLogEntry& entry);
    static QString formattedDuration(const QMLogEntry& entry);
    // The time of day in the system's time style.
    static QString timeText(const QMLogEntry& entry);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
