/*
 * Mirrors the mail model's filtered messages in rows_, so that every row handed to a view comes
 * from this copy. Inbox and search changes both arrive in reload(), which either moves single rows
 * or resets the list. Unread marks are not copied: they are read from the mail model on request,
 * and a change of them only repaints.
 */
#include "ViewModels/Mail/QMMailListModel.hpp"

#include "ViewModels/Mail/QMMailViewModel.hpp"

QMMailListModel::QMMailListModel(QMMailViewModel* mail, QObject* parent) : QAbstractListModel(parent), mail_(mail) {
    connect(mail, &QMMailViewModel::messagesChanged, this, &QMMailListModel::reload);
    connect(mail, &QMMailViewModel::searchTextChanged, this, &QMMailListModel::reload);
    connect(mail, &QMMailViewModel::unreadIDsChanged, this, [this] {
        if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {unreadRole});
    });
    // Filled without a model reset, since no view can be attached during construction.
    rows_ = mail->filteredMessages();
}

QMMailListModel::~QMMailListModel() = default;

void QMMailListModel::reload() {
    if (!mail_) return;
    // A message caught while nothing is searched: one row in at the top,
    // and the oldest out at the cap, not the whole list made again (a burst
    // of mail changes the inbox once per message).
    const auto& messages = mail_->messages();
    if (mail_->searchText().empty() && !messages.empty() && messages.size() <= rows_.size() + 1 &&
        messages.size() + 1 >= rows_.size() && (rows_.empty() || messages.front().id != rows_.front().id)) {
        // With rows [c, b, a] and messages [d, c, b], kept is 2: c and b match one place down, so
        // row 2 goes and d enters at 0. Any mismatch falls through to the reset.
        const std::size_t kept = messages.size() - 1;
        bool shifted = kept <= rows_.size();
        for (std::size_t i = 0; shifted && i < kept; ++i) shifted = messages[i + 1].id == rows_[i].id;
        if (shifted) {
            if (rows_.size() > kept) {
                // The row range is announced before rows_ changes, as Qt requires; the last index
                // is inclusive.
                beginRemoveRows(QModelIndex(), static_cast<int>(kept), static_cast<int>(rows_.size()) - 1);
                rows_.resize(kept);
                endRemoveRows();
            }
            beginInsertRows(QModelIndex(), 0, 0);
            rows_.insert(rows_.begin(), messages.front());
            endInsertRows();
            return;
        }
    }
    beginResetModel();
    rows_ = mail_->filteredMessages();
    endResetModel();
}

int QMMailListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

const QMMailMessage* QMMailListModel::message(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

bool QMMailListModel::isUnread(int row) const {
    const auto* shown = message(row);
    return shown && mail_ && mail_->unreadIDs().contains(shown->id);
}

std::optional<int> QMMailListModel::row(const QMUUID& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return static_cast<int>(i);
    return std::nullopt;
}

QVariant QMMailListModel::data(const QModelIndex& index, int role) const {
    // An invalid index has row -1, for which message() gives null.
    const auto* shown = message(index.row());
    if (!shown) return {};
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(shown->subject);
    case idRole:
        return QString::fromStdString(shown->id.uuidString());
    case unreadRole:
        return isUnread(index.row());
    default:
        return {};
    }
}
