// Sharing a running server through the hosting service's relay.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Async/QMQtExecutor.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "ViewModels/QMProperty.hpp"

#include <boost/asio/post.hpp>

#include <QPointer>

namespace {

const char* const kNoKey = "Connect your Nimbrost account (Nimbrost in the sidebar) to share.";
const char* const kNotRunning = "Start the server before sharing.";
const char* const kEndedWhileOpening = "Couldn't open the tunnel.";
const char* const kShareDropped = "The tunnel closed \u2014 share again to get a new link.";
const char* const kServerGone = "The share ended when the server stopped \u2014 share again to get a new link.";

}  // namespace

void QMServerViewModel::setShareState(QMShareState state) {
    qm::assignProperty(this, shareState_, std::move(state), &QMServerViewModel::shareStateChanged);
}

qm::async<void> QMServerViewModel::startSharing(std::string apiKey) {
    // Trimming comes first, so a key of nothing but spaces counts as missing.
    const std::string key(qm::text::trimWhitespace(apiKey));
    if (key.empty()) {
        setShareState(QMShareState::failed(kNoKey));
        co_return;
    }
    if (server_.status != QMServerStatus::running) {
        setShareState(QMShareState::failed(kNotRunning));
        co_return;
    }
    // A tunnel still held (the control offers no second share) is let go first.
    if (tunnel_.client) std::exchange(tunnel_.client, nullptr)->close();
    setShareState(QMShareState::connecting());
    // The run this share exposes.
    sharedPort_ = server_.port;
    // The pid may still be unset here; endShareOfAnotherRun then takes over the first one it sees.
    sharedPID_ = server_.pid;

    QMShareTunnel opened;
    try {
        // Thrown inside the try so that an unset hook ends in the failed state like a tunnel that
        // can't be created, reading "Couldn't open the tunnel — sharing isn't available here."
        if (!openShareTunnel) throw std::runtime_error("sharing isn't available here.");
        opened = openShareTunnel(server_.port, key);
    } catch (...) {
        setShareState(QMShareState::failed(shareErrorMessage(std::current_exception())));
        co_return;
    }
    auto client = opened.client;
    QPointer<QMServerViewModel> self(this);
    // The client calls this on its own thread; the model hears of it on the GUI thread, if it is still there.
    std::weak_ptr<QMTunnelClient> closing = client;
    // The callback holds the client weakly, because a strong pointer kept inside the client itself
    // would be a cycle that keeps it alive.
    client->setOnClose([self, closing](std::exception_ptr error) {
        boost::asio::post(QMQtExecutor{}, [self, closing, error] {
            if (self) self->handleShareClosed(closing, error);
        });
    });
    // Held before start() is awaited, so that stopSharing and handleShareClosed can find the
    // tunnel while it is still opening.
    tunnel_.client = client;

    std::string url;
    std::exception_ptr failure;
    try {
        auto start = client->start();
        auto publicURL = co_await qm::gui::awaitOn(opened.executor, std::move(start));
        url = std::string(publicURL.buffer());
    } catch (...) {
        // Only kept here: whether it matters depends on the checks below, which must run before
        // any member is touched.
        failure = std::current_exception();
    }
    // A cancellation goes on to the awaiting caller instead of being shown as a failed share.
    if (failure && qm::gui::isCancellation(failure)) std::rethrow_exception(failure);
    // A stop, or a newer share, while the tunnel was opening wins over its outcome.
    if (!self || tunnel_.client != client) co_return;
    if (!failure) {
        setShareState(QMShareState::shared(std::move(url)));
        co_return;
    }
    tunnel_.client.reset();
    setShareState(QMShareState::failed(shareErrorMessage(failure)));
}

// Ends the share, also one still opening. The exchange empties tunnel_.client before close() runs,
// so a close report that follows no longer matches in handleShareClosed and can't replace the idle
// state. A startSharing still waiting sees the same mismatch and returns without publishing its
// link.
void QMServerViewModel::stopSharing() {
    qm::assertGuiThread();
    if (tunnel_.client) std::exchange(tunnel_.client, nullptr)->close();
    setShareState(QMShareState::idle());
}

// Closes the tunnel once the server behind it is no longer the run that was shared, since the link
// would otherwise lead to a stopped or different server.
void QMServerViewModel::endShareOfAnotherRun() {
    if (!tunnel_.client) return;
    if (!sharedPID_) sharedPID_ = server_.pid;
    // Status and port must match, and the pid too when one is known. A share begun without a pid
    // adopts 100 when that is first seen; a later 200 on the same port is another run and ends the
    // share, while an unset pid doesn't.
    const bool sameRun = server_.status == QMServerStatus::running && server_.port == sharedPort_ &&
                         (!server_.pid || server_.pid == sharedPID_);
    if (sameRun) return;
    std::exchange(tunnel_.client, nullptr)->close();
    setShareState(QMShareState::failed(kServerGone));
}

void QMServerViewModel::handleShareClosed(const std::weak_ptr<QMTunnelClient>& closing, std::exception_ptr error) {
    // Only the share this model holds now: a tunnel it let go of no longer counts.
    auto ended = closing.lock();
    // An expired pointer locks to null, so it is tested by itself: null would otherwise equal an
    // empty tunnel_.client and pass as the current share.
    if (!ended || ended != tunnel_.client) return;
    // The client has ended already: it is let go, not closed again.
    tunnel_.client.reset();
    switch (shareState_.kind) {
    case QMShareState::Kind::connecting:
        // Resetting the client above makes a startSharing still waiting return early, so the
        // message set here stands. An end without an error still counts as a failure, because no
        // link was ever given out.
        setShareState(QMShareState::failed(error ? shareErrorMessage(error) : std::string(kEndedWhileOpening)));
        break;
    case QMShareState::Kind::shared:
        // Once shared, an end without an error is an ordinary close and goes back to idle; with
        // one, the user gets a fixed text rather than the error's own.
        setShareState(error ? QMShareState::failed(kShareDropped) : QMShareState::idle());
        break;
    case QMShareState::Kind::idle:
    case QMShareState::Kind::failed:
        break;
    }
}

// Rethrows the stored exception to choose the text by its type. The pointer must not be null, as
// rethrowing null is undefined; handleShareClosed therefore tests it first, and startSharing
// passes only what it caught.
std::string QMServerViewModel::shareErrorMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const QMPublishError& e) {
        switch (e.kind()) {
        case QMPublishError::Case::unreachable:
            return "Can't reach Nimbrost \u2014 check your connection and try again.";
        case QMPublishError::Case::unauthorized:
            return "Your Nimbrost API key was rejected \u2014 connect again from Nimbrost in the sidebar.";
        default: {
            const std::string description = e.what();
            // An error without a description still gets a text, so the failed state is never shown
            // blank.
            return description.empty() ? std::string("Sharing failed.") : description;
        }
        }
    } catch (const std::exception& e) {
        return std::string("Couldn't open the tunnel \u2014 ") + e.what();
    } catch (...) {
        return "Couldn't open the tunnel \u2014 something went wrong.";
    }
}
