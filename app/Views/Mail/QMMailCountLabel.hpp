#pragma once

// One line on the mail catcher for a window's status bar: how many messages
// the mailbox holds, how many are unread, and whether the catcher runs.

#include <QLabel>
#include <QPointer>

class QMMailViewModel;

class QMMailCountLabel : public QLabel {
    Q_OBJECT
public:
    explicit QMMailCountLabel(QMMailViewModel* mail, QWidget* parent = nullptr);

    QMMailViewModel* mail() const { return mail_; }

    static QString line(std::size_t messages, std::size_t unread, bool running, std::int64_t port);

private:
    void refresh();

    QPointer<QMMailViewModel> mail_;
};
