#include "Services/Hosting/API/QMHTTPSession.hpp"

#include "Core/Async.hpp"
#include "Core/QMTransferFailure.hpp"
#include "Platform/QMListenerOwner.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

// "64 MB" for whole mebibytes, else the bytes.
std::string sizeInWords(std::size_t bytes) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    if (bytes >= mebibyte && bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MB";
    return std::to_string(bytes) + " bytes";
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const QMHTTPSession* session;
    const std::atomic<bool>* abort;
    QMHTTPResponse response;
    bool overflowed = false;
    // The connection reached a listener that is not this account's (or whose owner could not be told).
    std::optional<QMListenerOwner::Verdict> refusedListener;
    CURL* handle = nullptr;
};

// Before a request goes out on a connection to a loopback address: the server's
// end of it must be this account's own.
int onConnected(void* user, char* peerAddress, char*, int peerPort, int) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->session->onlyOwnLoopbackListeners) return CURL_PREREQFUNC_OK;
    const std::string_view peer(peerAddress ? peerAddress : "");
    const bool ipv4 = peer.starts_with("127.");
    const bool ipv6 = peer == "::1";
    if (!ipv4 && !ipv6) return CURL_PREREQFUNC_OK;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(t->handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
    const auto verdict =
        socket != CURL_SOCKET_BAD
            ? QMListenerOwner::connectedPeer(socket, ::geteuid())
            : QMListenerOwner::loopbackListener(static_cast<std::uint16_t>(peerPort), ::geteuid(), ipv6);
    if (verdict == QMListenerOwner::Verdict::own) return CURL_PREREQFUNC_OK;
    t->refusedListener = verdict;
    return CURL_PREREQFUNC_ABORT;
}

std::string trimmed(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->response.bodyByteCount += n;
    std::size_t room = t->session->maxResponseBytes - std::min(t->session->maxResponseBytes, t->response.body.size());
    if (n > room) {
        t->overflowed = true;
        if (!t->session->keepCounting) return 0;  // ends the transfer with a write error
        t->response.body.append(data, room);
        return n;
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after 100 Continue, say): only the last one counts.
        t->response.headers.clear();
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        t->response.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return line.size();
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->abort->load() ? 1 : 0;
}

bool hasHeader(const QMHTTPRequest& request, std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& h) {
        return h.first.size() == name.size() &&
               std::equal(h.first.begin(), h.first.end(), name.begin(),
                          [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
    });
}

QMHTTPResponse performWith(const QMHTTPSession& session, const QMHTTPRequest& request, const std::atomic<bool>& abort) {
    initialiseCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw QMTransportError(QMTransportError::Kind::failed, "couldn't start a network request");
    CURL* h = curl.get();
    Transfer transfer{&session, &abort, {}, false, std::nullopt, h};
    char errors[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, session.protocols.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (session.bypassProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    double timeout = std::min(request.timeoutSeconds > 0 ? request.timeoutSeconds : session.requestTimeoutSeconds,
                              session.requestTimeoutSeconds);
    long idle = std::max(1L, static_cast<long>(std::ceil(timeout)));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, idle);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, std::max(1L, static_cast<long>(std::ceil(session.resourceTimeoutSeconds))));

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);

    // POST, PUT and PATCH without a body still say "Content-Length: 0".
    const bool sendsBody = request.body || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        // curl takes "Name:" with nothing after it for a header to leave out;
        // "Name;" is how it sends one with an empty value.
        const bool empty = value.find_first_not_of(" \t") == std::string::npos;
        list = curl_slist_append(list, (empty ? name + ";" : name + ": " + value).c_str());
    }
    // curl's own additions that the caller did not ask for.
    if (sendsBody && !hasHeader(request, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
    if (!hasHeader(request, "Expect")) list = curl_slist_append(list, "Expect:");
    if (!hasHeader(request, "Accept")) list = curl_slist_append(list, "Accept:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        using Kind = QMTransportError::Kind;
        if (abort.load()) throw QMTransportError(Kind::cancelled, "cancelled");
        if (transfer.overflowed)
            throw QMTransportError(Kind::tooLarge, "its reply was larger than " + sizeInWords(session.maxResponseBytes) + ".");
        // A stalled transfer is told in this program's words, not curl's.
        if (code == CURLE_OPERATION_TIMEDOUT)
            throw QMTransportError(Kind::timedOut, "it didn't answer in time.");
        if (transfer.refusedListener)
            throw QMTransportError(Kind::foreignListener,
                                   *transfer.refusedListener == QMListenerOwner::Verdict::foreign
                                       ? "it runs under another account on this computer."
                                       : "which account it runs under couldn't be told.");
        throw QMTransportError(Kind::failed,
                               qm::transfer::failureInWords(h, code, errors, "network request", session.logsFailures));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

// One transfer and the handler it completes, on its own executor; the work
// guard keeps that executor's context running meanwhile.
template <class Handler, class Work>
struct PerformJob {
    Handler handler;
    // The guard holds the handler's executor (a strand of that context): it
    // goes at completion, within the gate, so that nothing of the context is
    // left on the transfer's thread once the context may go.
    std::optional<Work> work;
    QMHTTPSession session;
    QMHTTPRequest request;
    std::shared_ptr<std::atomic<bool>> abort;
    // Open while the handler's context runs.
    std::shared_ptr<qm::detail::ThreadGate::State> gate;

    void complete(std::exception_ptr error, QMHTTPResponse response) {
        auto ex = work->get_executor();
        boost::asio::post(ex, [handler = std::move(handler), error, response = std::move(response)]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(error, std::move(response));
        });
        work.reset();
    }
    // On the transfer's own thread; false when the handler's context had stopped
    // and nothing was completed.
    bool run() {
        std::exception_ptr error;
        QMHTTPResponse response;
        try {
            response = performWith(session, request, *abort);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(gate->mutex);
        if (!gate->open) return false;
        complete(error, std::move(response));
        return true;
    }
};

// Starts the transfer on a thread of its own. A thread that cannot be made
// fails the transfer; it never takes the process down.
struct InitiatePerform {
    template <class Handler>
    void operator()(Handler handler, const QMHTTPSession* session, QMHTTPRequest request) const {
        auto abort = std::make_shared<std::atomic<bool>>(false);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([abort](boost::asio::cancellation_type) { abort->store(true); });
        auto executor = boost::asio::get_associated_executor(handler);
        auto gate = qm::detail::threadGate(executor);
        auto work = boost::asio::make_work_guard(executor);
        using Job = PerformJob<Handler, decltype(work)>;
        auto job = std::make_shared<Job>(
            Job{std::move(handler), std::move(work), *session, std::move(request), abort, std::move(gate)});
        try {
            std::thread([job]() mutable {
                // A context that stopped meanwhile: its handler and guard are left alone for good.
                if (!job->run()) new std::shared_ptr<Job>(std::move(job));
            }).detach();
        } catch (const std::system_error&) {
            job->complete(std::make_exception_ptr(QMTransportError(QMTransportError::Kind::failed,
                                                                   "couldn't start a network request")),
                          {});
        }
    }
};

}  // namespace

qm::async<QMHTTPResponse> QMHTTPSession::perform(QMHTTPRequest request) const {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                   void(std::exception_ptr, QMHTTPResponse)>(
        InitiatePerform{}, boost::asio::use_awaitable, this, std::move(request));
}

QMHTTPResponse QMHTTPSession::performSynchronously(const QMHTTPRequest& request) const {
    std::atomic<bool> never(false);
    return performWith(*this, request, never);
}
