/*
 * Shows the state of the hosting account in four panels and passes the developer's actions on to
 * the account. The data runs in a circle: a button or an edit calls the account, the account emits
 * stateChanged or pastedKeyChanged, and refreshFromAccount() rewrites the widgets from what the
 * account then holds. Handlers therefore do not update the panels themselves, apart from the
 * toggle of the key field, which is the section's own state. An unverified account is checked
 * again when the section is shown, or when the keyring lookup ends while it is visible.
 */
#include "Views/Publish/QMNimbrostAccountSection.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"

#include "Services/Async/QMTask.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>

namespace style = qm::hostingStyle;
using Kind = QMNimbrostAccount::State::Kind;

namespace {

// Only spaces and tabs count as blank. An empty string and " \t" give true, while " k" finds a
// character at position 1 and gives false; a line break counts as content.
bool blankAfterTrimmingSpacesAndTabs(const std::string& text) {
    return text.find_first_not_of(" \t") == std::string::npos;
}

// Returns the row and hands the value label back through the reference, so the caller can hide the
// whole row and still set its text. For the name "accountEmail" the label is called
// "accountEmailValue".
QWidget* valueRow(const QString& title, QLabel*& value, const char* name, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    layout->addStretch(1);
    value = new QLabel(row);
    value->setObjectName(QString::fromUtf8(name) + "Value");
    // The value is shown literally, so markup in an account's email or plan is not interpreted.
    value->setTextFormat(Qt::PlainText);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    style::setTextColor(value, style::secondary(row));
    layout->addWidget(value);
    return row;
}

}  // namespace

// Takes the host from the production address and not from the resolved one, so the texts that show
// it do not follow a change of the resolved address.
QString QMNimbrostAccountSection::defaultAccountHost() {
    return QString::fromStdString(std::string(QMHubTokenService::productionBaseURL().host()));
}

// Built on the resolved base address, unlike createKeyURL(), which uses the production host. The
// two links can therefore lead to different hosts.
QString QMNimbrostAccountSection::manageAccountURL() {
    return QString::fromStdString(
        std::string(qm::hosting::appendingPath(QMHubTokenService::resolvedBaseURL(), {"account"}).buffer()));
}

QString QMNimbrostAccountSection::createKeyURL() {
    return QStringLiteral("https://") + defaultAccountHost() + QStringLiteral("/account/keys");
}

// Builds all four panels up front and lets refreshFromAccount() choose which one shows. The
// handlers test account_ before using it and do nothing when it is null.
QMNimbrostAccountSection::QMNimbrostAccountSection(QMNimbrostAccount& account, QWidget* parent)
    : QWidget(parent), account_(&account) {
    setObjectName("accountSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* header = new QLabel("Account", this);
    header->setObjectName("accountHeader");
    header->setFont(style::headline(font()));
    column->addWidget(header);

    // The stored key is being looked up: nothing to act on until it answers.
    checking_ = new QWidget(this);
    checking_->setObjectName("accountCheckingKeyring");
    {
        auto* layout = new QVBoxLayout(checking_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* row = new QHBoxLayout;
        auto* busy = new QProgressBar(checking_);
        busy->setObjectName("accountCheckingProgress");
        // An empty range makes the bar a busy indicator, as the lookup has no measurable progress.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(32, 8);
        busy->setAccessibleName(QString::fromUtf8(QMNimbrostAccount::checkingKeyringText));
        row->addWidget(busy);
        row->addWidget(style::label(QString::fromUtf8(QMNimbrostAccount::checkingKeyringText), font(),
                                    palette().color(QPalette::WindowText), "accountCheckingText", checking_),
                       1);
        layout->addLayout(row);
        layout->addWidget(style::label(QString::fromUtf8(QMNimbrostAccount::checkingKeyringNote),
                                       style::caption(font()), style::secondary(this), "accountCheckingNote",
                                       checking_));
    }
    column->addWidget(checking_);

    // Signed in.
    signedIn_ = new QWidget(this);
    signedIn_->setObjectName("accountSignedIn");
    {
        auto* layout = new QVBoxLayout(signedIn_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        // valueRow() also sets email_, and plan_ on the next line; refreshFromAccount() needs
        // both.
        emailRow_ = valueRow("Signed in as", email_, "accountEmail", signedIn_);
        planRow_ = valueRow("Plan", plan_, "accountPlan", signedIn_);
        layout->addWidget(emailRow_);
        layout->addWidget(planRow_);
        auto* row = new QHBoxLayout;
        auto* signOut = new QPushButton("Sign Out", signedIn_);
        signOut->setObjectName("accountSignOutButton");
        style::setTextColor(signOut, style::red());
        // The panel does not change here. It switches when the account announces its new state.
        connect(signOut, &QPushButton::clicked, this, [this] {
            if (account_) account_->signOut();
        });
        row->addWidget(signOut);
        row->addStretch(1);
        row->addWidget(style::link("Manage Account", manageAccountURL(), style::caption(font()), "accountManageLink",
                                   signedIn_));
        layout->addLayout(row);
    }
    column->addWidget(signedIn_);

    // Unverified.
    unverified_ = new QWidget(this);
    unverified_->setObjectName("accountUnverified");
    {
        auto* layout = new QVBoxLayout(unverified_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(style::label(QString::fromUtf8("Couldn\u2019t reach Nimbrost to check your connection."),
                                       style::caption(font()), style::secondary(this), "accountUnverifiedText",
                                       unverified_));
        auto* row = new QHBoxLayout;
        auto* retry = new QPushButton("Retry", unverified_);
        retry->setObjectName("accountRetryButton");
        connect(retry, &QPushButton::clicked, this, [this] {
            // The task is detached, so the section keeps no handle to it; the outcome comes back
            // through stateChanged.
            if (account_) QMTask::spawn(account_->refresh()).detach();
        });
        auto* signOut = new QPushButton("Sign Out", unverified_);
        signOut->setObjectName("accountUnverifiedSignOutButton");
        style::setTextColor(signOut, style::red());
        connect(signOut, &QPushButton::clicked, this, [this] {
            if (account_) account_->signOut();
        });
        row->addWidget(retry);
        row->addWidget(signOut);
        row->addStretch(1);
        layout->addLayout(row);
    }
    column->addWidget(unverified_);

    // Signed out, connecting or in error.
    signedOut_ = new QWidget(this);
    signedOut_->setObjectName("accountSignedOut");
    {
        auto* layout = new QVBoxLayout(signedOut_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        connect_ = new QPushButton("Connect with Nimbrost", signedOut_);
        connect_->setObjectName("accountConnectButton");
        style::makeProminent(connect_);
        connect(connect_, &QPushButton::clicked, this, &QMNimbrostAccountSection::connectWithNimbrost);
        layout->addWidget(connect_);
        // The browser cannot tell that its page was closed: the developer
        // gives the sign-in up here.
        cancel_ = new QPushButton(QStringLiteral("Cancel Sign-In"), signedOut_);
        cancel_->setObjectName("accountCancelConnectButton");
        connect(cancel_, &QPushButton::clicked, this, [this] {
            if (account_) account_->cancelConnecting();
        });
        auto* cancelRow = new QHBoxLayout;
        cancelRow->addStretch(1);
        cancelRow->addWidget(cancel_);
        layout->addLayout(cancelRow);
        // Starts empty; refreshFromAccount() fills it from the state's message and shows it in the
        // error state.
        error_ = style::label({}, style::caption(font()), style::red(), "accountError", signedOut_);
        layout->addWidget(error_);
        layout->addWidget(style::label(QStringLiteral("Connect opens ") + defaultAccountHost() +
                                           QString::fromUtf8(" to sign in \u2014 no key to copy. Publishing and Share "
                                                             "both use this account."),
                                       style::caption(font()), style::secondary(this), "accountConnectNote",
                                       signedOut_));
        disclosure_ = new QToolButton(signedOut_);
        disclosure_->setObjectName("accountPasteKeyToggle");
        disclosure_->setText("Paste an API key instead");
        disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        disclosure_->setAutoRaise(true);
        disclosure_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The button is not checkable: whether the field is open is held in showsKeyField_, and
        // the arrow is redrawn from that.
        connect(disclosure_, &QToolButton::clicked, this, &QMNimbrostAccountSection::toggleKeyField);
        layout->addWidget(disclosure_);

        keyField_ = new QWidget(signedOut_);
        keyField_->setObjectName("accountKeyField");
        auto* keyLayout = new QVBoxLayout(keyField_);
        keyLayout->setContentsMargins(0, 0, 0, 0);
        keyLayout->setSpacing(6);
        auto* form = new QFormLayout;
        key_ = new QLineEdit(keyField_);
        qm::widgets::holdWholeText(key_);
        key_->setObjectName("accountKeyInput");
        key_->setEchoMode(QLineEdit::Password);
        key_->setPlaceholderText("Paste your Nimbrost API key");
        form->addRow("API Key", key_);
        keyLayout->addLayout(form);
        // textEdited is sent for the user's edits and not for setText(), so writing the account's
        // key back into the field does not call setPastedKey() again.
        connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (account_) account_->setPastedKey(text.toStdString());
        });
        // Return and the Connect button share one slot, which reads nothing from the field: the
        // account already has the text from the edits above.
        connect(key_, &QLineEdit::returnPressed, this, &QMNimbrostAccountSection::connectWithPastedKey);
        auto* row = new QHBoxLayout;
        connectKey_ = new QPushButton("Connect", keyField_);
        connectKey_->setObjectName("accountConnectKeyButton");
        connect(connectKey_, &QPushButton::clicked, this, &QMNimbrostAccountSection::connectWithPastedKey);
        row->addWidget(connectKey_);
        row->addStretch(1);
        row->addWidget(style::link(QStringLiteral("Create a key at ") + defaultAccountHost(), createKeyURL(),
                                   style::caption(font()), "accountCreateKeyLink", keyField_));
        keyLayout->addLayout(row);
        layout->addWidget(keyField_);
    }
    column->addWidget(signedOut_);

    // Connected after the panels are built, because refreshFromAccount() writes to widgets in all
    // of them. Both signals lead to the same full refresh, so their order does not matter.
    connect(&account, &QMNimbrostAccount::stateChanged, this, &QMNimbrostAccountSection::refreshFromAccount);
    connect(&account, &QMNimbrostAccount::pastedKeyChanged, this, &QMNimbrostAccountSection::refreshFromAccount);
    // Shows the state the account already has. The section is not visible yet, so this call starts
    // no check; showEvent() does that if one is needed.
    refreshFromAccount();
}

// The choice lives in this widget and survives changes of the account's state, as the refresh
// reads it but does not reset it.
void QMNimbrostAccountSection::toggleKeyField() {
    showsKeyField_ = !showsKeyField_;
    refreshFromAccount();
}

// The slot returns at once. Progress and errors reach the section as changes of state, so nothing
// is awaited or reported here.
void QMNimbrostAccountSection::connectWithNimbrost() {
    if (account_) QMTask::spawn(account_->connectWithNimbrost()).detach();
}

void QMNimbrostAccountSection::connectWithPastedKey() {
    if (account_) QMTask::spawn(account_->connectWithPastedKey()).detach();
}

// Starts a check each time the section is shown with an unverified account, so a connection that
// failed earlier is tried again without pressing Retry.
void QMNimbrostAccountSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (account_ && account_->state().kind == Kind::unverified) QMTask::spawn(account_->refresh()).detach();
}

// Rewrites every widget that depends on the account from its current values. It can be called at
// any time and as often as needed, since it relies on no earlier call except for the previous kind
// in shownKind_.
void QMNimbrostAccountSection::refreshFromAccount() {
    if (!account_) return;
    const auto& state = account_->state();
    // The key the keyring gave once shown is checked as it would have been
    // had it been there when the section appeared.
    if (shownKind_ == Kind::checkingKeyring && state.kind == Kind::unverified && isVisible())
        QMTask::spawn(account_->refresh()).detach();
    // Stored after the comparison above, which needs the previous kind. Going from checkingKeyring
    // to unverified while visible starts one check; a following pastedKeyChanged finds unverified
    // here and starts none. If the section is hidden at that moment, showEvent() starts the check
    // later.
    shownKind_ = state.kind;
    // Each kind is tested for one panel only, so no two panels show at once. Signed out,
    // connecting and error share the last one, which keeps the Connect button in place through an
    // attempt.
    checking_->setVisible(state.kind == Kind::checkingKeyring);
    signedIn_->setVisible(state.kind == Kind::signedIn);
    unverified_->setVisible(state.kind == Kind::unverified);
    signedOut_->setVisible(state.kind == Kind::signedOut || state.kind == Kind::connecting ||
                           state.kind == Kind::error);

    email_->setText(QString::fromStdString(state.email));
    // An account may come without an email or a plan; the whole row goes then, so no title stands
    // beside an empty value.
    emailRow_->setVisible(!state.email.empty());
    plan_->setText(QString::fromStdString(state.plan));
    planRow_->setVisible(!state.plan.empty());

    // While a connection is being made, both ways to connect are disabled and the cancel button
    // appears, so a second attempt cannot be started from the buttons.
    const bool connecting = account_->isConnecting();
    connect_->setText(connecting ? QString::fromUtf8("Connecting\u2026") : QStringLiteral("Connect with Nimbrost"));
    connect_->setEnabled(!connecting);
    cancel_->setVisible(connecting);
    error_->setText(QString::fromStdString(state.message));
    // The message is copied in every state, but the label takes up room only in the error state.
    error_->setVisible(state.kind == Kind::error);

    // One symbol serves both positions: turned by 90 degrees, the arrow points down for an open
    // field. It is drawn on each refresh, with the palette and pixel ratio of that moment.
    const auto chevron = qm::symbols::pixmap("chevron.right", style::secondary(this), 12, devicePixelRatioF());
    disclosure_->setIcon(showsKeyField_ ? QIcon(chevron.transformed(QTransform().rotate(90))) : QIcon(chevron));
    keyField_->setVisible(showsKeyField_);
    const QString pasted = QString::fromStdString(account_->pastedKey());
    // Each keystroke comes back here through pastedKeyChanged. setText() moves the cursor to the
    // end, so without the comparison typing in the middle of a key would lose its place. A key the
    // account clears or changes itself differs from the field and is written.
    if (key_->text() != pasted) key_->setText(pasted);
    // The button needs a key that is not blank and no attempt under way: " \t" leaves it disabled,
    // "abc" enables it.
    connectKey_->setEnabled(!connecting && !blankAfterTrimmingSpacesAndTabs(account_->pastedKey()));
}
