#pragma once

// Signs this computer in to the Nimbrost hosting service in the system's web
// browser and gives the API key the service minted for it.
//
// The service makes up a one-time code and a separate state value, opens the
// hub's approval page in the browser and waits. Once the developer approves,
// the hub sends the browser to quillmere://connected with the state value; the
// desktop hands that link to the running application (its single-instance
// channel), whose shell passes it to handleCallbackURL(). The state value must
// match before the code is traded for the key with one request to the hub; a
// link that does not match (any program can open one) is ignored and the
// sign-in waits on. The code itself never travels back through the browser
// and is never logged.
//
// Lives on the GUI thread.

#include "Core/Async.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"

#include <boost/url/url.hpp>

#include <QObject>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMDeviceAuthService : public QObject {
    Q_OBJECT

public:
    class Failure : public std::exception {
    public:
        enum class Case { server, cancelled, mismatchedState };
        static Failure server(std::string reason) { return Failure(Case::server, std::move(reason)); }
        static Failure cancelled() { return Failure(Case::cancelled, "Connecting was cancelled."); }
        static Failure mismatchedState() {
            return Failure(Case::mismatchedState, "That sign-in came back from somewhere unexpected. Try again.");
        }
        Case kind() const { return case_; }
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const Failure& other) const {
            return case_ == other.case_ && description_ == other.description_;
        }

    private:
        Failure(Case c, std::string description) : case_(c), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    static constexpr const char* callbackURL = "quillmere://connected";
    static constexpr const char* callbackScheme = "quillmere";
    static constexpr double exchangeTimeoutSeconds = 60;

    // Opens an address in the developer's browser; false when it could not.
    using BrowserOpener = std::function<bool(const QUrl&)>;

    // `openBrowser` none: the desktop's default browser.
    explicit QMDeviceAuthService(BrowserOpener openBrowser = {}, QObject* parent = nullptr);
    ~QMDeviceAuthService() override;

    // The one service of the application, made on first use.
    static QMDeviceAuthService& shared();

    // The whole sign-in against `hub`: the API key, or Failure (cancelled,
    // mismatchedState, server), QMPublishError::invalidResponse, or the
    // transport's or the decoder's error.
    qm::async<std::string> connect(boost::urls::url hub);

    // A quillmere:// link handed to the application: it goes to the sign-in
    // whose state it carries (and whose code, should it carry one). True when
    // a sign-in took it; any other link is ignored and every sign-in keeps
    // waiting for its browser.
    bool handleCallbackURL(const QString& url);
    // Ends every sign-in that waits for the browser as cancelled (the browser
    // cannot tell the application that its page was closed).
    void cancel();
    bool isWaitingForBrowser() const { return !pending_.empty(); }

    // 32 random bytes as 43 characters of base64url without padding.
    static std::string randomCode();
    // "Quillmere on " and the computer's name.
    static std::string deviceName();
    // The hub with "auth/device" appended and the query items code, redirect,
    // state and name, in this order.
    static boost::urls::url approvalURL(const boost::urls::url& hub, const std::string& code,
                                        const std::string& state, const std::string& name);

Q_SIGNALS:
    void waitingForBrowserChanged();

private:
    struct Pending {
        std::uint64_t id;
        std::string state;
        std::string code;
        std::shared_ptr<QMOneShot<std::string>> callback;
    };
    qm::async<std::string> authenticate(boost::urls::url url, std::string state, std::string code);
    qm::async<std::string> exchange(std::string code, boost::urls::url hub);
    void removePending(std::uint64_t id);

    BrowserOpener openBrowser_;
    QMHTTPSession session_;
    std::vector<Pending> pending_;
    std::uint64_t nextID_ = 1;
};
