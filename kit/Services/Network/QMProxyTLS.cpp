// The reverse proxy's HTTPS listener: reading the server identity from a
// PKCS#12 bundle, the serialised rebuilds of the listener, and the TLS
// handshake in front of the plain connection handling.

#include "Services/Network/QMProxyConnection.hpp"
#include "Services/Network/QMProxyError.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

namespace asio = boost::asio;

namespace {

// The statuses the import reports, as the desktop platform's import does.
constexpr std::int32_t authenticationFailed = -25293;
constexpr std::int32_t decodeFailed = -26275;
constexpr std::int32_t parameterError = -50;

struct BundleParts {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    ~BundleParts() {
        EVP_PKEY_free(key);
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
    }
};

}  // namespace

// A rebuild's outcome, awaited by its requester and by the next rebuild. Lives
// on the proxy's strand: the timer never fires by itself, cancelling it wakes
// every waiter.
struct QMProxyServer::TLSRebuild {
    explicit TLSRebuild(const qm::Strand& strand) : signal(strand, asio::steady_timer::time_point::max()) {}

    qm::async<void> finished() {
        while (!done) {
            boost::system::error_code ignored;
            co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    void finish(std::exception_ptr outcome) {
        error = std::move(outcome);
        done = true;
        signal.cancel();
    }

    asio::steady_timer signal;
    bool done = false;
    std::exception_ptr error;
};

std::shared_ptr<asio::ssl::context> QMProxyServer::importIdentity(const std::string& pkcs12,
                                                                 const std::string& password) {
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pkcs12.data(), static_cast<int>(pkcs12.size())),
                                                    BIO_free);
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(input ? d2i_PKCS12_bio(input.get(), nullptr) : nullptr,
                                                           PKCS12_free);
    if (!bundle) {
        ERR_clear_error();
        throw QMProxyError::tlsIdentityImportFailed(decodeFailed);
    }
    if (!PKCS12_verify_mac(bundle.get(), password.c_str(), static_cast<int>(password.size()))) {
        ERR_clear_error();
        throw QMProxyError::tlsIdentityImportFailed(authenticationFailed);
    }
    BundleParts parts;
    if (!PKCS12_parse(bundle.get(), password.c_str(), &parts.key, &parts.certificate, &parts.chain)) {
        ERR_clear_error();
        throw QMProxyError::tlsIdentityImportFailed(decodeFailed);
    }
    if (!parts.key || !parts.certificate) throw QMProxyError::tlsIdentityImportFailed(0);

    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    // TLS 1.2 and later. Stated here rather than left to the security level, so
    // that a client offering only older versions is told so (protocol_version)
    // instead of meeting an internal error.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    bool usable = SSL_CTX_use_certificate(native, parts.certificate) == 1 &&
                  SSL_CTX_use_PrivateKey(native, parts.key) == 1 && SSL_CTX_check_private_key(native) == 1;
    for (int i = 0; usable && parts.chain && i < sk_X509_num(parts.chain); ++i)
        usable = SSL_CTX_add1_chain_cert(native, sk_X509_value(parts.chain, i)) == 1;
    if (!usable) {
        ERR_clear_error();
        throw QMProxyError::tlsIdentityImportFailed(parameterError);
    }
    return context;
}

qm::async<void> QMProxyServer::startTLS(std::string pkcs12, std::string password) {
    auto task = startTLSOnStrand(shared_from_this(), std::move(pkcs12), std::move(password));
    co_await qm::onStrand(strand_, std::move(task));
}

qm::async<void> QMProxyServer::startTLSOnStrand(std::shared_ptr<QMProxyServer> self, std::string pkcs12,
                                                std::string password) {
    importIdentity(pkcs12, password);  // only a check: a bad bundle changes nothing
    auto generation = ++self->tlsGeneration_;
    auto previous = self->tlsRebuild_;
    auto rebuild = std::make_shared<TLSRebuild>(self->strand_);
    self->tlsRebuild_ = rebuild;
    auto work = runTLSRebuild(self, previous, rebuild, std::move(pkcs12), std::move(password), generation);
    asio::co_spawn(self->strand_, std::move(work), asio::detached);
    co_await rebuild->finished();
    if (rebuild->error) std::rethrow_exception(rebuild->error);
}

qm::async<void> QMProxyServer::runTLSRebuild(std::shared_ptr<QMProxyServer> self, std::shared_ptr<TLSRebuild> previous,
                                             std::shared_ptr<TLSRebuild> rebuild, std::string pkcs12,
                                             std::string password, std::uint64_t generation) {
    if (previous) co_await previous->finished();
    std::exception_ptr outcome;
    try {
        auto step = replaceTLSListener(self, std::move(pkcs12), std::move(password), generation);
        co_await std::move(step);
    } catch (...) {
        outcome = std::current_exception();
    }
    rebuild->finish(outcome);
}

qm::async<void> QMProxyServer::replaceTLSListener(std::shared_ptr<QMProxyServer> self, std::string pkcs12,
                                                  std::string password, std::uint64_t generation) {
    if (generation != self->tlsGeneration_) co_return;
    // A listener that runs keeps running: the new identity serves every
    // connection from now on, and no client meets a closed port meanwhile.
    if (self->tlsListener_ && self->isTLSRunning_) {
        self->setTLSIdentity(importIdentity(pkcs12, password));
        co_return;
    }
    if (auto old = self->tlsListener_) {
        self->tlsListener_.reset();
        self->isTLSRunning_ = false;
        co_await cancelListenerAndWait(old, self->queue_, qm::listener::cancelTimeout);
    }

    // Read again for every attempt; each listener carries the identity its
    // connections are secured with.
    std::function<QMListenerParameters()> parameters = [pkcs12, password] {
        auto p = proxyListenerParameters();
        p.tls = importIdentity(pkcs12, password);
        return p;
    };
    std::weak_ptr<QMProxyServer> weak = self;
    std::function<void(const std::shared_ptr<QMListener>&)> configure = [weak](const auto& listener) {
        if (auto proxy = weak.lock()) proxy->installConnectionHandler(listener, listener->parameters().tls);
    };
    auto listener = co_await startLoopbackListener(self->tlsPort_, self->queue_, parameters, configure);

    if (generation != self->tlsGeneration_) {
        co_await cancelListenerAndWait(listener, self->queue_);
        co_return;
    }
    self->setTLSIdentity(listener->parameters().tls);
    self->watchListener(listener, ListenerSlot::tls);
    self->tlsListener_ = listener;
    self->isTLSRunning_ = true;
}

void QMProxyServer::setTLSIdentity(std::shared_ptr<asio::ssl::context> identity) {
    std::lock_guard lock(tableMutex_);
    tlsIdentity_ = std::move(identity);
}

std::shared_ptr<asio::ssl::context> QMProxyServer::currentTLSIdentity(std::shared_ptr<asio::ssl::context> fallback) const {
    std::lock_guard lock(tableMutex_);
    return tlsIdentity_ ? tlsIdentity_ : fallback;
}

namespace {

qm::async<void> serveTLSClient(std::weak_ptr<QMProxyServer> weakProxy, asio::ip::tcp::socket client,
                               std::shared_ptr<asio::ssl::context> identity, QMProxyConnectionTicket ticket,
                               std::chrono::milliseconds handshakeLimit) {
    auto strand = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    // A client that has not finished its handshake within the limit is closed.
    // The timer's handler runs on this strand, as this coroutine does.
    asio::ip::tcp::socket* watched = &client;
    asio::steady_timer deadline(strand, handshakeLimit);
    deadline.async_wait([&watched](const boost::system::error_code& e) {
        boost::system::error_code ignored;
        if (!e) watched->cancel(ignored);
    });
    // The TLS state and its record buffers (some 40 KB) exist only once the client
    // has said something: a connection that stays silent holds just its socket.
    co_await client.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        deadline.cancel();
        qm::proxy::closeStream(client);
        co_return;
    }
    // A client that speaks plain HTTP to this port (its first byte a letter, where
    // a TLS client's is a record type) is told so in a page of its own.
    char first = 0;
    if (::recv(client.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && first >= 'A' && first <= 'Z') {
        deadline.cancel();
        co_await qm::proxy::sendFinal(client, QMProxyServer::plainHTTPOnTLSPortResponse());
        co_return;
    }
    qm::proxy::TLSStream stream(std::move(client), identity->native_handle());
    watched = &stream.next_layer();
    co_await stream.handshake(ec);
    deadline.cancel();
    if (ec) {
        qm::proxy::closeStream(stream);
        co_return;
    }
    auto serve = qm::proxy::serveClient(weakProxy, std::move(stream), std::move(ticket));
    co_await std::move(serve);
}

}  // namespace

void QMProxyServer::serve(asio::ip::tcp::socket client, QMProxyConnectionTicket ticket,
                          std::shared_ptr<asio::ssl::context> identity) {
    // A connection executor runs one handler at a time by itself; on the proxy's
    // own executor (which may run several threads) the connection takes a strand.
    const qm::Executor strand = options_.connectionExecutors.empty()
                                    ? qm::Executor(asio::make_strand(client.get_executor()))
                                    : client.get_executor();
    if (identity)
        asio::co_spawn(strand,
                       serveTLSClient(weak_from_this(), std::move(client), currentTLSIdentity(std::move(identity)),
                                      std::move(ticket), options_.handshakeTimeout),
                       asio::detached);
    else
        asio::co_spawn(strand, qm::proxy::serveClient(weak_from_this(), std::move(client), std::move(ticket)),
                       asio::detached);
}
