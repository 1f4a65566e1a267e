#pragma once

// One line on the mail catcher for a window's status bar: how many messages
// the mailbox holds, how many are unread, and whether the catcher runs (once
// that is known).

#include <QLabel>
#include <QPointer>

#include <optional>

class QMMailViewModel;

class QMMailCountLabel : public QLabel {
    Q_OBJECT
public:
    explicit QMMailCountLabel(QMMailViewModel* mail, QWidget* parent = nullptr);

    QMMailViewModel* mail() const { return mail_; }

    // `running` none: the catcher's state is not known yet.
    static QString line(std::size_t messages, std::size_t unread, std::optional<bool> running, std::int64_t port);

private:
    void refresh();

    QPointer<QMMailViewModel> mail_;
};
