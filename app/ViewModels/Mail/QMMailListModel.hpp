#pragma once

// The mailbox's list: the messages of the mail model that match its search,
// in the model's order, each with whether it is still unread. Follows the
// mail model: a new inbox or search resets the list, a change of the unread
// marks repaints the rows.

#include <QAbstractListModel>
#include <QPointer>

#include <optional>
#include <vector>

class QMMailViewModel;
class QMUUID;
struct QMMailMessage;

class QMMailListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        idRole = Qt::UserRole + 1,  // the message's id as text
        unreadRole,                 // bool
    };

    explicit QMMailListModel(QMMailViewModel* mail, QObject* parent = nullptr);
    ~QMMailListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    const QMMailMessage* message(int row) const;
    bool isUnread(int row) const;
    // The row of the message with that id; none when it is not listed.
    std::optional<int> row(const QMUUID& id) const;

private:
    void reload();

    QPointer<QMMailViewModel> mail_;
    std::vector<QMMailMessage> rows_;
};
