#include "ViewModels/Hosting/QMDeviceAuthService.hpp"

#include "Core/Json.hpp"
#include "Core/QMData.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "ViewModels/QMProperty.hpp"

#include <QDesktopServices>
#include <QPointer>
#include <QSysInfo>
#include <QUrlQuery>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

struct ExchangeResponse {
    std::string apiKey;
};

struct Reason {
    std::string reason;
};

// The hub answers a few hundred bytes; anything far beyond is not its answer.
constexpr std::size_t kMaxExchangeReplyBytes = 64 * 1024;
const char* const kUnreadableRefusal = "That didn\u2019t work. Try connecting again.";

// The value of the link's first query item of that name; none when the link
// has no query, no such item, or the item has no value.
std::optional<std::string> callbackItem(const std::string& link, QLatin1String name) {
    const QUrl url(QString::fromStdString(link));
    if (!url.hasQuery()) return std::nullopt;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto& item : items) {
        if (item.first != name) continue;
        // "state" and "state=" both carry no value.
        if (item.second.isEmpty()) return std::nullopt;
        return item.second.toStdString();
    }
    return std::nullopt;
}

std::optional<std::string> callbackState(const std::string& link) { return callbackItem(link, QLatin1String("state")); }

bool sameState(const std::optional<std::string>& received, const std::string& expected) {
    return received && received->size() == expected.size() &&
           CRYPTO_memcmp(received->data(), expected.data(), expected.size()) == 0;
}

// The hub sends no code back; a link that carries one must carry this
// sign-in's own.
bool codeAgrees(const std::string& link, const std::string& code) {
    const QUrl url(QString::fromStdString(link));
    if (!QUrlQuery(url).hasQueryItem(QStringLiteral("code"))) return true;
    return sameState(callbackItem(link, QLatin1String("code")), code);
}

}  // namespace

QM_JSON_FIELDS(ExchangeResponse, QM_FIELD(ExchangeResponse, apiKey))
QM_JSON_FIELDS(Reason, QM_FIELD(Reason, reason))

QMDeviceAuthService::QMDeviceAuthService(BrowserOpener openBrowser, QObject* parent)
    : QObject(parent), openBrowser_(std::move(openBrowser)) {
    if (!openBrowser_) openBrowser_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    session_.maxResponseBytes = kMaxExchangeReplyBytes;
}

QMDeviceAuthService::~QMDeviceAuthService() {
    for (auto& pending : pending_) pending.callback->fail(std::make_exception_ptr(Failure::cancelled()));
}

QMDeviceAuthService& QMDeviceAuthService::shared() {
    static auto* service = new QMDeviceAuthService();
    return *service;
}

std::string QMDeviceAuthService::randomCode() {
    std::string bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("Couldn\u2019t make a sign-in code. Try again.");
    std::string text = qm::base64::encode(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

std::string QMDeviceAuthService::deviceName() {
    return "Quillmere on " + QSysInfo::machineHostName().toStdString();
}

boost::urls::url QMDeviceAuthService::approvalURL(const boost::urls::url& hub, const std::string& code,
                                                  const std::string& state, const std::string& name) {
    auto url = qm::hosting::appendingPath(hub, {"auth", "device"});
    url.remove_query();
    auto params = url.params();
    params.append({"code", code});
    params.append({"redirect", callbackURL});
    params.append({"state", state});
    params.append({"name", name});
    return url;
}

qm::async<std::string> QMDeviceAuthService::connect(boost::urls::url hub) {
    const std::string code = randomCode();
    const std::string state = randomCode();
    const auto approval = approvalURL(hub, code, state, deviceName());
    QPointer<QMDeviceAuthService> self(this);
    std::string callback = co_await authenticate(approval, state, code);
    if (!self) throw Failure::cancelled();
    // The link must carry this sign-in's own state before the code goes anywhere.
    if (!sameState(callbackState(callback), state)) throw Failure::mismatchedState();
    std::string key = co_await exchange(code, std::move(hub));
    co_return key;
}

qm::async<std::string> QMDeviceAuthService::authenticate(boost::urls::url url, std::string state, std::string code) {
    qm::assertGuiThread();
    const std::uint64_t id = nextID_++;
    auto callback = std::make_shared<QMOneShot<std::string>>();
    pending_.push_back(Pending{id, std::move(state), std::move(code), callback});
    Q_EMIT waitingForBrowserChanged();
    // However the wait ends (a link, a cancel, the task cancelled), the
    // sign-in stops waiting.
    struct Leave {
        QPointer<QMDeviceAuthService> service;
        std::uint64_t id;
        ~Leave() {
            if (service) service->removePending(id);
        }
    } leave{this, id};
    if (!openBrowser_(QUrl(QString::fromStdString(std::string(url.buffer())), QUrl::StrictMode))) {
        callback->fail(std::make_exception_ptr(Failure::cancelled()));
    }
    std::string link = co_await callback->wait();
    co_return link;
}

void QMDeviceAuthService::removePending(std::uint64_t id) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
    if (it == pending_.end()) return;
    pending_.erase(it);
    Q_EMIT waitingForBrowserChanged();
}

bool QMDeviceAuthService::handleCallbackURL(const QString& url) {
    qm::assertGuiThread();
    const QUrl link(url);
    if (link.scheme() != QLatin1String(callbackScheme) || pending_.empty()) return false;
    const std::string text = url.toStdString();
    const auto received = callbackState(text);
    // Any program may hand the desktop a quillmere:// link: one that is not
    // this sign-in's own leaves the sign-in waiting for its browser.
    auto target = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return sameState(received, p.state) && codeAgrees(text, p.code);
    });
    if (target == pending_.end()) return false;
    return target->callback->succeed(text);
}

void QMDeviceAuthService::cancel() {
    qm::assertGuiThread();
    for (auto& pending : pending_) pending.callback->fail(std::make_exception_ptr(Failure::cancelled()));
}

qm::async<std::string> QMDeviceAuthService::exchange(std::string code, boost::urls::url hub) {
    QMHTTPRequest request;
    request.method = "POST";
    request.url = std::string(qm::hosting::appendingPath(hub, {"auth", "device", "exchange"}).buffer());
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = nlohmann::json{{"code", code}}.dump();
    request.timeoutSeconds = exchangeTimeoutSeconds;
    const QMHTTPSession session = session_;
    QMHTTPResponse response;
    try {
        response = co_await session.perform(std::move(request));
    } catch (const QMTransportError& e) {
        if (e.kind() == QMTransportError::Kind::cancelled) throw;
        // The transfer's own words stay in the log; the account tells it in its own.
        std::fprintf(stderr, "Quillmere: account: the key exchange failed: %s\n", e.what());
        if (e.kind() == QMTransportError::Kind::tooLarge) throw QMPublishError::invalidResponse();
        throw QMPublishError::unreachable(e.what());
    }
    if (response.status == 0) throw QMPublishError::invalidResponse();
    if (response.status < 200 || response.status > 299) {
        std::optional<Reason> reason;
        try {
            reason = qm::json::decode<Reason>(qm::json::parse(response.body));
        } catch (const std::exception&) {
        }
        if (reason) throw Failure::server(reason->reason);
        throw Failure::server(kUnreadableRefusal);
    }
    ExchangeResponse reply;
    try {
        reply = qm::json::decode<ExchangeResponse>(qm::json::parse(response.body));
    } catch (const qm::json::DecodingError& e) {
        // A parser's own text can quote the reply, and with it the key: text
        // that is no JSON is told by its size alone.
        if (e.kind() == qm::json::DecodingError::Kind::dataCorrupted)
            std::fprintf(stderr, "Quillmere: account: the key exchange's reply (%zu bytes) isn\u2019t JSON\n",
                         response.body.size());
        else
            std::fprintf(stderr, "Quillmere: account: the key exchange's reply couldn\u2019t be read: %s\n", e.what());
        throw QMPublishError::invalidResponse();
    } catch (const std::exception&) {
        std::fprintf(stderr, "Quillmere: account: the key exchange's reply couldn\u2019t be read\n");
        throw QMPublishError::invalidResponse();
    }
    // An empty key is no key: storing it would remove the keychain item and
    // still report the account as connected.
    if (reply.apiKey.empty()) throw Failure::server(kUnreadableRefusal);
    // The key goes into the Authorization header of every request to the
    // service: a line break in it would add headers of the hub's choosing.
    if (!qm::hosting::isUsableCredential(reply.apiKey)) throw QMPublishError::invalidResponse();
    co_return reply.apiKey;
}
