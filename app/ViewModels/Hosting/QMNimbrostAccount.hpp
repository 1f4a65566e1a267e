#pragma once

// The application's connection to the developer's account at the Nimbrost
// hosting service: the account's API key (which every publish, published-site
// status and share operation sends) and what the views show about it.
//
// A key comes from the browser sign-in (minted for this computer) or is pasted
// by the developer. Either is checked by exchanging it for a bearer token at the
// account host before it is stored in the keychain; the model keeps a copy for
// the views. A device-minted key is revoked at the host on sign-out and when it
// could not be verified or stored; a pasted key never is. A key connected
// again is checked anew, never by a token kept from before, and signing out
// forgets the key's token.
//
// The stored key is looked up in the keyring in the background when the
// model is made (the keyring may first ask the user to unlock it): until the
// lookup answers, the state is checkingKeyring and whether the developer is
// signed in is not known, which is not the same as signed out.
//
// Lives on the GUI thread; its operations never throw and report through state().

#include "Core/Async.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Services/Async/QMTask.hpp"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QMDeviceAuthService;
class QMHubTokenService;

class QMNimbrostAccount : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString pastedKey READ pastedKeyText WRITE setPastedKeyText NOTIFY pastedKeyChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY apiKeyChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY stateChanged)

public:
    struct State {
        // checkingKeyring: the stored key is being looked up (made, not yet known).
        enum class Kind { signedIn, error, signedOut, connecting, unverified, checkingKeyring };
        Kind kind = Kind::signedOut;
        std::string email;    // signedIn
        std::string plan;     // signedIn: the plan's display text
        std::string message;  // error: the text to show

        static State signedIn(std::string email, std::string plan) {
            return {Kind::signedIn, std::move(email), std::move(plan), {}};
        }
        static State error(std::string message) { return {Kind::error, {}, {}, std::move(message)}; }
        static State signedOut() { return {Kind::signedOut, {}, {}, {}}; }
        static State connecting() { return {Kind::connecting, {}, {}, {}}; }
        static State unverified() { return {Kind::unverified, {}, {}, {}}; }
        static State checkingKeyring() { return {Kind::checkingKeyring, {}, {}, {}}; }
        bool operator==(const State&) const = default;
    };

    // Everything outside the model, so that tests can stand in for it.
    struct Dependencies {
        // The browser sign-in: the new key.
        std::function<qm::async<std::string>()> connect;
        // Ends a browser sign-in that waits for the browser (its connect
        // then fails as cancelled); none: nothing to end.
        std::function<void()> cancelConnect;
        // A bearer token for a key; throws QMPublishError.
        std::function<qm::async<std::string>(std::string)> token;
        // Revokes a key at the account host; never fails.
        std::function<qm::async<void>(std::string)> revoke;
        // Forgets the token kept for a key, so that the next token is asked of
        // the account host; none: nothing is kept.
        std::function<void(std::string)> forgetToken;
        // The keyring: each may wait on it (and on the user where it asks),
        // so they are called on a thread of their own, one at a time, in
        // order. removeKey answers true when no item is left.
        std::function<std::optional<std::string>()> loadKey;
        std::function<bool(std::string)> saveKey;
        std::function<bool()> removeKey;

        // The browser sign-in of `auth` against the account host in force at
        // the moment of the call, the tokens of `tokens`, the keychain.
        static Dependencies live(QMDeviceAuthService& auth, QMHubTokenService& tokens);
        // live() with the application's shared services.
        static Dependencies live();
    };

    // The key was verified but the keychain did not take it.
    class KeychainWriteFailed : public std::runtime_error {
    public:
        KeychainWriteFailed() : std::runtime_error("Couldn\u2019t save the key to your keyring. Try again.") {}
    };

    static constexpr const char* deviceMintedKey = "qm.glimraAPIKeyIsDeviceMinted";
    static constexpr const char* legacyKeyKey = "qm.publishAPIKey";
    // What the views say while the stored key is looked up.
    static constexpr const char* checkingKeyringText = "Checking your keyring for your Nimbrost key\u2026";
    static constexpr const char* checkingKeyringNote =
        "Your keyring may ask for its password first.";

    // Starts the lookup of the stored key on the keyring's thread, moving a
    // key left in the plain settings into the keyring first; the key found
    // is unverified (no request is made here).
    QMNimbrostAccount(Dependencies dependencies, QMPreferenceStore& defaults, QObject* parent = nullptr);
    ~QMNimbrostAccount() override;

    // The one account of the application, made on first use with the live
    // dependencies and the shared settings store.
    static QMNimbrostAccount& shared();

    const State& state() const { return state_; }
    const std::string& apiKey() const { return apiKey_; }
    const std::string& pastedKey() const { return pastedKey_; }
    void setPastedKey(std::string text);
    bool isConnected() const { return !apiKey_.empty(); }
    bool isConnecting() const { return state_.kind == State::Kind::connecting; }
    // The lookup of the stored key at start has not answered yet: apiKey()
    // is empty because it is not known, not because there is none.
    bool isCheckingKeyring() const { return checkingKeyring_; }
    // Ends when the lookup at start has answered (at once when it has).
    qm::async<void> keyKnown();
    // A removal or store of the key in the keyring is under way.
    bool isWritingKeyring() const;

    // The browser sign-in, then verification and storage of the minted key.
    qm::async<void> connectWithNimbrost();
    // Verification and storage of the pasted key.
    qm::async<void> connectWithPastedKey();
    // Gives up the connection under way (the browser cannot tell that its page
    // was closed): the account goes back to where it was at once, and whatever
    // the abandoned attempt brings back later is dropped (a key minted for it
    // is revoked). Nothing happens while not connecting.
    void cancelConnecting();
    // Confirms the stored key at the account host and reads the account from
    // the token; waits for the lookup at start first.
    qm::async<void> refresh();
    // Reads the key from the keychain again (the account host may have changed), then refresh().
    qm::async<void> reload();
    // Forgets the key; a device-minted key is revoked in the background.
    void signOut();

    // What the token's payload says (its signature is not checked): the
    // address and the plan's display text; both empty when it cannot be read.
    static State signedInState(const std::string& token);

Q_SIGNALS:
    void stateChanged();
    void apiKeyChanged();
    void pastedKeyChanged();

private:
    QString pastedKeyText() const { return QString::fromStdString(pastedKey_); }
    void setPastedKeyText(const QString& text) { setPastedKey(text.toStdString()); }
    void setState(State state);
    void setAPIKey(std::string key);
    // The key left in the plain settings that can be one; none otherwise.
    std::optional<std::string> legacyKeyToMove() const;
    // Starts the lookup at start on the keyring's thread.
    void startKeyLookup();
    // The key the lookup found, unless the key was settled meanwhile.
    void takeLookedUpKey(std::optional<std::string> key);
    // The lookup is over (answered, or overtaken by a key settled here):
    // whoever waits for it goes on.
    void endKeyLookup();
    // What the account is when no operation is under way.
    State restingState() const;
    // False when the connection was given up while the key was checked.
    qm::async<bool> verifyAndStore(std::string key, bool deviceMinted, std::uint64_t attempt);
    // Starts a connection attempt: remembers the state to go back to.
    std::uint64_t beginConnecting();
    bool isAbandoned(std::uint64_t attempt) const { return attempt != connectAttempt_; }
    // Forgets the key here and removes it from the keyring; a key the keyring
    // still holds afterwards is said in state().
    void forgetKey();
    // Puts the keyring in line with a key (none: no item), in the background.
    void keepInKeyring(std::string key);
    // Revokes the key in the background; the task is kept until it ends.
    void revokeInBackground(std::string key);

    State state_;
    std::string apiKey_;
    std::string pastedKey_;
    Dependencies dependencies_;
    QMPreferenceStore& defaults_;
    std::vector<QMTask> revocations_;
    std::vector<QMTask> keyringWrites_;
    bool checkingKeyring_ = false;
    QMTask keyLookup_;
    std::vector<std::shared_ptr<QMOneShot<void>>> keyWaiters_;
    std::uint64_t connectAttempt_ = 0;
    State stateBeforeConnecting_;
};
