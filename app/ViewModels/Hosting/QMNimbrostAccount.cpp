#include "ViewModels/Hosting/QMNimbrostAccount.hpp"

#include "Core/QMData.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/Hosting/QMDeviceAuthService.hpp"
#include "ViewModels/Hosting/QMKeychain.hpp"
#include "ViewModels/QMProperty.hpp"

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>

namespace {

const char* const kEmptyPaste = "Paste an API key to connect.";
const char* const kPastedKeyRefused = "That key didn\u2019t work. Check it and try again.";
const char* const kStoredKeyRefused = "Your Nimbrost connection was revoked or expired. Connect again.";

const char* const kUnreachable = "Couldn\u2019t reach Nimbrost. Check your internet connection and try again.";
const char* const kUnexpectedReply = "Nimbrost returned an unexpected response.";
const char* const kConnectFailed = "Connecting to Nimbrost didn\u2019t work. Try again.";
const char* const kKeyLeftInKeyring =
    "Signed out here, but the API key couldn\u2019t be removed from your keyring (it may be locked). Unlock the "
    "keyring and sign out again, or the next start signs in with it again.";

// The keyring's calls wait on its service, and on the user when it asks (a
// locked keyring, a password for a new one): they run one at a time, in the
// order they were made, on a thread of their own, never on the GUI thread.
// The thread is never waited for, not even at exit, where a prompt may still
// be open.
QThreadPool& keyringThread() {
    static auto* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

// A call of the keyring with its argument, made here rather than inside a
// coroutine (a lambda there that copies the coroutine's own values is not
// kept whole by every compiler).
std::function<bool()> bound(std::function<bool(std::string)> call, std::string key) {
    return [call = std::move(call), key = std::move(key)] { return call(key); };
}

template <class T>
std::shared_ptr<QMOneShot<T>> startOnKeyringThread(std::function<T()> work) {
    auto slot = std::make_shared<QMOneShot<T>>();
    keyringThread().start([slot, work = std::move(work)] {
        try {
            slot->succeed(work());
        } catch (...) {
            slot->fail(std::current_exception());
        }
    });
    return slot;
}

template <class T>
qm::async<T> onKeyringThread(std::function<T()> work) {
    auto slot = startOnKeyringThread<T>(std::move(work));
    T value = co_await slot->wait();
    co_return value;
}

// The failure as it came, for the log.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

// The failure in this program's words: a transfer's or a parser's own text
// goes to the log only.
std::string inWords(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const QMPublishError& e) {
        if (e.kind() == QMPublishError::Case::unreachable) return kUnreachable;
        return e.what();
    } catch (const QMTransportError& e) {
        return e.kind() == QMTransportError::Kind::tooLarge ? kUnexpectedReply : kUnreachable;
    } catch (const nlohmann::json::exception&) {
        return kUnexpectedReply;
    } catch (const QMDeviceAuthService::Failure& e) {
        return e.what();
    } catch (const QMNimbrostAccount::KeychainWriteFailed& e) {
        return e.what();
    } catch (...) {
        return kConnectFailed;
    }
}

// Why a key cannot be an API key: it goes into a header of every request.
std::optional<std::string> keyProblem(std::string_view key) {
    if (key.size() > qm::hosting::maxCredentialBytes)
        return "That key is too long to be a Nimbrost API key.";
    if (!qm::hosting::isUsableCredential(std::string(key)))
        return "That key has characters a Nimbrost API key can\u2019t have.";
    return std::nullopt;
}

// A cancelled task ends here: its error goes on up, nothing else happens.
void rethrowIfCancelled(const std::exception_ptr& error) {
    if (qm::gui::isCancellation(error)) std::rethrow_exception(error);
}

// Every word with its first letter in upper case and the rest in lower case.
std::string capitalizedWords(const std::string& text) {
    QString value = QString::fromStdString(text).toLower();
    bool atWordStart = true;
    for (auto& c : value) {
        if (c.isSpace()) {
            atWordStart = true;
        } else if (atWordStart) {
            c = c.toUpper();
            atWordStart = false;
        }
    }
    return value.toStdString();
}

constexpr std::size_t kLongestEmail = 254;
constexpr std::size_t kLongestPlan = 64;

// The text cut to at most `limit` bytes on a character's boundary, with an ellipsis when cut.
std::optional<std::string> shortened(std::optional<std::string> text, std::size_t limit) {
    if (!text || text->size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
    text->resize(end);
    *text += "\u2026";
    return text;
}

// A member that is absent or null is none; one of another type fails the read.
template <class T>
std::optional<T> claim(const nlohmann::json& payload, const char* name) {
    auto it = payload.find(name);
    if (it == payload.end() || it->is_null()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) throw std::invalid_argument(name);
    } else {
        if (!it->is_string()) throw std::invalid_argument(name);
    }
    return it->get<T>();
}

}  // namespace

QMNimbrostAccount::Dependencies QMNimbrostAccount::Dependencies::live(QMDeviceAuthService& auth,
                                                                     QMHubTokenService& tokens) {
    Dependencies d;
    QPointer<QMDeviceAuthService> service(&auth);
    d.connect = [service]() -> qm::async<std::string> {
        if (!service) throw QMDeviceAuthService::Failure::cancelled();
        // The account host in force at the moment of the call.
        auto hub = QMHubTokenService::resolvedBaseURL();
        std::string key = co_await service->connect(std::move(hub));
        co_return key;
    };
    d.cancelConnect = [service] {
        if (service) service->cancel();
    };
    d.token = [&tokens](std::string key) -> qm::async<std::string> {
        std::string token = co_await tokens.jwt(std::move(key));
        co_return token;
    };
    d.revoke = [&tokens](std::string key) -> qm::async<void> { co_await tokens.revoke(std::move(key)); };
    d.forgetToken = [&tokens](std::string key) { tokens.invalidate(key); };
    d.loadKey = [] { return QMKeychain::apiKey(); };
    d.saveKey = [](std::string key) { return QMKeychain::setAPIKey(key); };
    d.removeKey = [] { return QMKeychain::removeAPIKey(); };
    return d;
}

QMNimbrostAccount::Dependencies QMNimbrostAccount::Dependencies::live() {
    return live(QMDeviceAuthService::shared(), QMHubTokenService::shared());
}

QMNimbrostAccount::QMNimbrostAccount(Dependencies dependencies, QMPreferenceStore& defaults, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)), defaults_(defaults) {
    startKeyLookup();
}

QMNimbrostAccount::~QMNimbrostAccount() {
    // Whoever still waits for the lookup goes on, to find the account gone.
    endKeyLookup();
}

QMNimbrostAccount& QMNimbrostAccount::shared() {
    static auto* account = new QMNimbrostAccount(Dependencies::live(), QMDefaults::store());
    return *account;
}

void QMNimbrostAccount::setState(State state) {
    qm::assignProperty(this, state_, std::move(state), &QMNimbrostAccount::stateChanged);
}

void QMNimbrostAccount::setAPIKey(std::string key) {
    // A key settled here (connected, signed out, read again) is newer than
    // whatever the lookup at start is still to find.
    endKeyLookup();
    qm::assignProperty(this, apiKey_, std::move(key), &QMNimbrostAccount::apiKeyChanged);
}

void QMNimbrostAccount::setPastedKey(std::string text) {
    qm::assignProperty(this, pastedKey_, std::move(text), &QMNimbrostAccount::pastedKeyChanged);
}

std::optional<std::string> QMNimbrostAccount::legacyKeyToMove() const {
    auto stored = defaults_.object(legacyKeyKey);
    if (!stored || !stored->is_string()) return std::nullopt;
    const std::string_view text = qm::text::trimWhitespace(stored->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // A key that cannot be one is not taken; the setting stays as it is.
    if (auto problem = keyProblem(text)) {
        std::fprintf(stderr, "Quillmere: account: the key left in the settings wasn\u2019t moved to the keyring: %s\n",
                     problem->c_str());
        return std::nullopt;
    }
    return std::string(text);
}

void QMNimbrostAccount::startKeyLookup() {
    if (!dependencies_.loadKey) return;
    checkingKeyring_ = true;
    state_ = State::checkingKeyring();
    struct Found {
        std::optional<std::string> key;
        // The keyring holds a key now, so the one in the settings can go.
        bool legacyMoved = false;
    };
    const auto legacy = legacyKeyToMove();
    // Queued on the keyring's thread now, ahead of any later keyring call,
    // which then sees what the move left there.
    auto slot = startOnKeyringThread<Found>(
        [load = dependencies_.loadKey, save = dependencies_.saveKey, legacy]() -> Found {
            Found found;
            found.key = load();
            if (legacy && !found.key) {
                // A failed write keeps the setting, so that the next start tries again.
                if (!save || !save(*legacy)) return found;
                found.key = load();
            }
            found.legacyMoved = legacy.has_value();
            return found;
        });
    auto finish = [](QPointer<QMNimbrostAccount> self, std::shared_ptr<QMOneShot<Found>> slot,
                     std::optional<std::string> legacy) -> qm::async<void> {
        Found found;
        try {
            found = co_await slot->wait();
        } catch (...) {
            rethrowIfCancelled(std::current_exception());
            std::fprintf(stderr, "Quillmere: account: the keyring couldn\u2019t be read: %s\n",
                         describe(std::current_exception()).c_str());
        }
        if (!self) co_return;
        if (found.legacyMoved) {
            // Only the text that was moved: a setting written meanwhile stays.
            auto stored = self->defaults_.object(legacyKeyKey);
            if (stored && stored->is_string() &&
                qm::text::trimWhitespace(stored->get_ref<const std::string&>()) == *legacy)
                self->defaults_.removeObject(legacyKeyKey);
        }
        self->takeLookedUpKey(std::move(found.key));
    };
    keyLookup_ = QMTask::spawn(finish(this, std::move(slot), legacy), [self = QPointer<QMNimbrostAccount>(this)] {
        // Ended without an answer (cancelled): nobody waits for it any longer.
        if (self) self->endKeyLookup();
    });
}

void QMNimbrostAccount::takeLookedUpKey(std::optional<std::string> key) {
    if (!checkingKeyring_) return;
    endKeyLookup();
    qm::assignProperty(this, apiKey_, key.value_or(""), &QMNimbrostAccount::apiKeyChanged);
    const State known = restingState();
    if (state_.kind == State::Kind::checkingKeyring) {
        setState(known);
    } else if (state_.kind == State::Kind::connecting) {
        // A connection begun meanwhile that is given up goes back to this.
        if (stateBeforeConnecting_.kind == State::Kind::checkingKeyring) stateBeforeConnecting_ = known;
    } else if (!apiKey_.empty()) {
        // A connection that failed meanwhile: the stored key is there all the same.
        setState(known);
    }
}

void QMNimbrostAccount::endKeyLookup() {
    checkingKeyring_ = false;
    for (auto& waiter : std::exchange(keyWaiters_, {})) waiter->succeed();
}

QMNimbrostAccount::State QMNimbrostAccount::restingState() const {
    if (checkingKeyring_) return State::checkingKeyring();
    return apiKey_.empty() ? State::signedOut() : State::unverified();
}

qm::async<void> QMNimbrostAccount::keyKnown() {
    if (!checkingKeyring_) co_return;
    auto waiter = std::make_shared<QMOneShot<void>>();
    keyWaiters_.push_back(waiter);
    co_await waiter->wait();
}

qm::async<bool> QMNimbrostAccount::verifyAndStore(std::string key, bool deviceMinted, std::uint64_t attempt) {
    QPointer<QMNimbrostAccount> self(this);
    // Connecting again is how a refused key is given another chance: a token
    // kept from before would answer for the key without asking the host.
    // Whatever brought the key, one that cannot be a key goes nowhere.
    if (keyProblem(key)) throw QMPublishError::invalidResponse();
    if (dependencies_.forgetToken) dependencies_.forgetToken(key);
    auto tokenFor = dependencies_.token;
    std::string token = co_await tokenFor(key);
    if (!self || isAbandoned(attempt)) co_return false;
    // The keyring may ask the user first (a password for a new keyring);
    // the window goes on answering, still connecting.
    const bool saved = co_await onKeyringThread<bool>(bound(dependencies_.saveKey, key));
    if (!self) co_return false;
    if (isAbandoned(attempt)) {
        // Given up while the keyring took it: the keyring goes back to the key
        // the account still holds.
        if (saved) keepInKeyring(apiKey_);
        co_return false;
    }
    if (!saved) throw KeychainWriteFailed();
    defaults_.set(QMPreferenceStore::Value(deviceMinted), deviceMintedKey);
    setAPIKey(std::move(key));
    setState(signedInState(token));
    co_return true;
}

std::uint64_t QMNimbrostAccount::beginConnecting() {
    stateBeforeConnecting_ = state_;
    setState(State::connecting());
    return ++connectAttempt_;
}

void QMNimbrostAccount::cancelConnecting() {
    if (!isConnecting()) return;
    ++connectAttempt_;
    // The lookup that was under way may have been overtaken since.
    setState(stateBeforeConnecting_.kind == State::Kind::checkingKeyring ? restingState() : stateBeforeConnecting_);
    if (dependencies_.cancelConnect) dependencies_.cancelConnect();
}

qm::async<void> QMNimbrostAccount::connectWithNimbrost() {
    QPointer<QMNimbrostAccount> self(this);
    const State previous = state_;
    const auto attempt = beginConnecting();

    std::string key;
    std::exception_ptr failure;
    try {
        auto connect = dependencies_.connect;
        key = co_await connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowIfCancelled(failure);
    if (!self) co_return;
    if (isAbandoned(attempt)) {
        // Given up: a key that arrived all the same is taken back.
        if (!failure) revokeInBackground(key);
        co_return;
    }
    if (!failure) {
        bool stored = false;
        try {
            stored = co_await verifyAndStore(key, true, attempt);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) rethrowIfCancelled(failure);
        if (!self) co_return;
        // A key minted for nothing is taken back at once.
        if (failure || !stored) revokeInBackground(key);
        if (!failure || isAbandoned(attempt)) co_return;
    }
    if (!failure) co_return;

    try {
        std::rethrow_exception(failure);
    } catch (const QMDeviceAuthService::Failure& e) {
        if (e.kind() == QMDeviceAuthService::Failure::Case::cancelled) {
            setState(previous.kind == State::Kind::checkingKeyring ? restingState() : previous);
            co_return;
        }
    } catch (...) {
    }
    setState(State::error(inWords(failure)));
    std::fprintf(stderr, "Quillmere: account: Connect failed: %s\n", describe(failure).c_str());
}

qm::async<void> QMNimbrostAccount::connectWithPastedKey() {
    QPointer<QMNimbrostAccount> self(this);
    const std::string_view text = qm::text::trimWhitespace(pastedKey_);
    if (text.empty()) {
        setState(State::error(kEmptyPaste));
        co_return;
    }
    if (auto problem = keyProblem(text)) {
        setState(State::error(*problem));
        co_return;
    }
    std::string key(text);
    const auto attempt = beginConnecting();
    std::exception_ptr failure;
    bool stored = false;
    try {
        stored = co_await verifyAndStore(key, false, attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowIfCancelled(failure);
    if (!self || isAbandoned(attempt)) co_return;
    if (!failure) {
        if (stored) setPastedKey({});
        co_return;
    }
    if (!qm::hosting::isUnauthorized(failure))
        std::fprintf(stderr, "Quillmere: account: the pasted key couldn\u2019t be checked: %s\n",
                     describe(failure).c_str());
    setState(State::error(qm::hosting::isUnauthorized(failure) ? std::string(kPastedKeyRefused) : inWords(failure)));
}

qm::async<void> QMNimbrostAccount::refresh() {
    QPointer<QMNimbrostAccount> self(this);
    // No key yet may only mean that the keyring has not answered.
    if (checkingKeyring_) {
        co_await keyKnown();
        if (!self) co_return;
    }
    if (apiKey_.empty()) {
        setState(State::signedOut());
        co_return;
    }
    auto tokenFor = dependencies_.token;
    std::string token;
    std::exception_ptr failure;
    try {
        token = co_await tokenFor(apiKey_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowIfCancelled(failure);
    if (!self) co_return;
    if (!failure) {
        setState(signedInState(token));
    } else if (qm::hosting::isUnauthorized(failure)) {
        // The host refused the key already: nothing to revoke.
        forgetKey();
        setState(State::error(kStoredKeyRefused));
    } else {
        setState(State::unverified());
    }
}

qm::async<void> QMNimbrostAccount::reload() {
    QPointer<QMNimbrostAccount> self(this);
    auto key = co_await onKeyringThread<std::optional<std::string>>(dependencies_.loadKey);
    if (!self) co_return;
    setAPIKey(key.value_or(""));
    co_await refresh();
}

void QMNimbrostAccount::signOut() {
    const std::string key = apiKey_;
    const bool deviceMinted = defaults_.boolForKey(deviceMintedKey);
    forgetKey();
    setState(State::signedOut());
    if (!key.empty() && dependencies_.forgetToken) dependencies_.forgetToken(key);
    if (!key.empty() && deviceMinted) revokeInBackground(key);
}

void QMNimbrostAccount::forgetKey() {
    defaults_.removeObject(deviceMintedKey);
    setAPIKey({});
    keepInKeyring({});
}

bool QMNimbrostAccount::isWritingKeyring() const {
    return std::any_of(keyringWrites_.begin(), keyringWrites_.end(), [](const QMTask& task) { return !task.isFinished(); });
}

void QMNimbrostAccount::keepInKeyring(std::string key) {
    std::erase_if(keyringWrites_, [](const QMTask& task) { return task.isFinished(); });
    const bool removing = key.empty();
    auto call = removing ? dependencies_.removeKey : bound(dependencies_.saveKey, std::move(key));
    auto work = [](QPointer<QMNimbrostAccount> self, std::function<bool()> call, bool removing) -> qm::async<void> {
        const bool done = co_await onKeyringThread<bool>(std::move(call));
        // The key is gone only when the keyring holds none (it unlocks as it
        // asks); one left there would sign in again at the next start.
        if (self && removing && !done) {
            std::fprintf(stderr, "Quillmere: account: the API key could not be removed from the keyring\n");
            self->setState(State::error(kKeyLeftInKeyring));
        }
    };
    keyringWrites_.push_back(QMTask::spawn(work(this, std::move(call), removing)));
}

void QMNimbrostAccount::revokeInBackground(std::string key) {
    // One that cannot be a key is not sent anywhere.
    if (keyProblem(key)) return;
    std::erase_if(revocations_, [](const QMTask& task) { return task.isFinished(); });
    auto revoke = dependencies_.revoke;
    auto work = [](std::function<qm::async<void>(std::string)> revoke, std::string key) -> qm::async<void> {
        co_await revoke(std::move(key));
    };
    revocations_.push_back(QMTask::spawn(work(std::move(revoke), std::move(key))));
}

QMNimbrostAccount::State QMNimbrostAccount::signedInState(const std::string& token) {
    const State unreadable = State::signedIn({}, {});
    // The token service takes no longer token; one given here is not read.
    if (token.size() > qm::hosting::maxCredentialBytes) return unreadable;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= token.size()) {
        const auto dot = token.find('.', start);
        const auto end = dot == std::string::npos ? token.size() : dot;
        if (end > start) pieces.push_back(token.substr(start, end - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 2) return unreadable;
    std::string text = pieces[1];
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    while (text.size() % 4 != 0) text.push_back('=');
    const auto bytes = qm::base64::decode(text);
    if (!bytes) return unreadable;

    std::optional<std::string> email, plan;
    std::optional<bool> comped;
    try {
        const auto payload = nlohmann::json::parse(*bytes);
        if (!payload.is_object()) return unreadable;
        // Shown as they are, up to the length of a real address or plan name.
        email = shortened(claim<std::string>(payload, "email"), kLongestEmail);
        plan = shortened(claim<std::string>(payload, "plan"), kLongestPlan);
        comped = claim<bool>(payload, "comped");
    } catch (const std::exception&) {
        return unreadable;
    }
    const std::string planText = comped.value_or(false) && qm::text::lowercased(plan.value_or("")) == "free"
                                     ? std::string("Pro \u00b7 Complimentary")
                                     : capitalizedWords(plan.value_or(""));
    return State::signedIn(email.value_or(""), planText);
}
