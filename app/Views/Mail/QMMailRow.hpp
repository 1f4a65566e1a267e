#pragma once

// One row of the mailbox's list, drawn for each message: the unread dot, the
// sender with the time it arrived, the subject, and the recipients with a
// paperclip when the message has attachments. Unread rows show the sender
// in semibold and the subject in the primary colour.

#include <QStyledItemDelegate>

class QMMailListModel;
struct QMMailMessage;

class QMMailRow : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit QMMailRow(QMMailListModel* model, QObject* parent = nullptr);

    // The subject, or "(no subject)" when it is empty.
    static QString subjectText(const QMMailMessage& message);
    // The To addresses, or "—" when there are none.
    static QString recipientText(const QMMailMessage& message);
    // The time it arrived, hours and minutes in the user's locale, never the date.
    static QString timeText(const QMMailMessage& message);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QMMailListModel* model_;
};
