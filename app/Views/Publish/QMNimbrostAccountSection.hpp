#pragma once

// The "Account" section of the hosting page: connect this computer to a
// Nimbrost account (in the browser, or with a pasted key), see the account
// and plan, retry a connection that could not be checked, and sign out. A
// thin view over the account model: it shows the model's state and calls its
// operations; its only state of its own is whether the key field is open.

#include "ViewModels/Hosting/QMNimbrostAccount.hpp"

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class QMNimbrostAccountSection : public QWidget {
    Q_OBJECT

public:
    explicit QMNimbrostAccountSection(QMNimbrostAccount& account, QWidget* parent = nullptr);

    bool showsKeyField() const { return showsKeyField_; }
    void toggleKeyField();

    // The account host's address with "account" appended (follows an override).
    static QString manageAccountURL();
    // The keys page of the default account host (never the override).
    static QString createKeyURL();
    // The default account host's name.
    static QString defaultAccountHost();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshFromAccount();
    void connectWithNimbrost();
    void connectWithPastedKey();

    QPointer<QMNimbrostAccount> account_;
    bool showsKeyField_ = false;
    // The account's state as last shown.
    QMNimbrostAccount::State::Kind shownKind_ = QMNimbrostAccount::State::Kind::signedOut;

    QWidget* checking_ = nullptr;
    QWidget* signedIn_ = nullptr;
    QLabel* email_ = nullptr;
    QWidget* emailRow_ = nullptr;
    QLabel* plan_ = nullptr;
    QWidget* planRow_ = nullptr;
    QWidget* unverified_ = nullptr;
    QWidget* signedOut_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* error_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QWidget* keyField_ = nullptr;
    QLineEdit* key_ = nullptr;
    QPushButton* connectKey_ = nullptr;
};
