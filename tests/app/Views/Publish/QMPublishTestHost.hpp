/*
 * Wires the sign-in, token and account objects to an in-process server so that views can be driven
 * through whole flows. The constructor points the process-wide keychain, defaults and view
 * environment at this host and the destructor clears them, so two hosts must not be alive at once.
 * Each request goes through answer(), which waits at a matching gate, then looks for an override,
 * then falls back to fixed replies. The mutex guards the gates, overrides and log pages shared
 * between the test and the server.
 */
#pragma once

// The hosting service, the account host and the browser for the publishing
// and hosting views' tests: one fake server answering the account host's and
// the API's requests, with answers a test adjusts and gates that hold a reply
// until the test opens them.

#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/Hosting/QMDeviceAuthService.hpp"
#include "ViewModels/Hosting/QMKeychain.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"

#include "../../ViewModels/Hosting/QMHostingTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMFakeHostingService.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMTestGate.hpp"
#include "QMTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <QTimer>
#include <QUrlQuery>

#include <condition_variable>
#include <map>
#include <mutex>

namespace qmtest {

// Shared by the site, deploy, runtime and log replies, so that they all speak of one deployment.
inline const std::string kDeploymentID = "8F0E6A52-3C1D-4E44-9B7A-0C2B1F3D4E5A";

// The cursor is sent as given, not worked out from the number of lines, so a test that sets
// several pages must keep their cursors consistent itself.
inline std::string logPage(const std::vector<std::string>& lines, int nextCursor, bool finished,
                           const std::string& status = "building") {
    return nlohmann::json{{"deploymentID", kDeploymentID}, {"status", status}, {"lines", lines},
                          {"nextCursor", nextCursor}, {"finished", finished}}
        .dump();
}

// Without an error the errorMessage key is left out altogether rather than sent as an empty
// string.
inline std::string runtimeJSON(const std::string& status, const std::string& error = "") {
    nlohmann::json runtime{{"id", kDeploymentID}, {"flyAppName", "a"}, {"status", status}};
    if (!error.empty()) runtime["errorMessage"] = error;
    return runtime.dump();
}


struct PublishTestHost {
    TempDir temp{"qm-publish-ui"};
    ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    std::shared_ptr<QMMemorySecretStore> keychain = std::make_shared<QMMemorySecretStore>();
    MemoryPreferenceStore defaults;

    std::mutex mutex;
    // "METHOD target-prefix" → reply; the first that matches wins.
    std::map<std::string, FakeReply> overrides;
    // Replies held at a gate: "METHOD target-prefix" → gate.
    std::map<std::string, std::shared_ptr<Gate>> gates;
    std::vector<std::string> pages;
    std::size_t nextPage = 0;
    // No request changes this, not even a deploy: a test sets it when the site lookup should stop
    // answering 404.
    bool published = false;

    // Declared after the state that answer() reads, so it is built later and destroyed earlier
    // than that state.
    FakeHostingService service{[this](const FakeRequest& r) { return answer(r); }};

    std::vector<QUrl> browsed;
    // False: the browser opens the page and the developer never approves.
    bool browserAnswers = true;
    // Pages opened through the view environment; those of the device sign-in go to browsed
    // instead.
    std::vector<QUrl> opened;
    std::unique_ptr<QMDeviceAuthService> auth;
    std::unique_ptr<QMHubTokenService> tokens;
    // Declared last, so it is destroyed before the auth and tokens objects its dependencies were
    // made from.
    std::unique_ptr<QMNimbrostAccount> account;

    PublishTestHost() {
        QMKeychain::setStore(keychain);
        QMDefaults::store().set(QMPreferenceStore::Value(service.baseURL()), QMHubTokenService::baseURLDefaultsKey);
        auth = std::make_unique<QMDeviceAuthService>([this](const QUrl& url) {
            browsed.push_back(url);
            if (!browserAnswers) return true;
            const auto link = QStringLiteral("quillmere://connected?state=") + QUrlQuery(url).queryItemValue("state");
            // Posted rather than called directly, so the callback arrives only after this opener
            // has returned. With auth as the context, the timer does nothing once auth is gone.
            QTimer::singleShot(0, auth.get(), [this, link] { auth->handleCallbackURL(link); });
            return true;
        });
        tokens = std::make_unique<QMHubTokenService>(std::nullopt, QMHTTPSession{});
        account = std::make_unique<QMNimbrostAccount>(QMNimbrostAccount::Dependencies::live(*auth, *tokens), defaults);
        // Signed in or out as the keyring says, as the window is once it has answered.
        runUntil([&] { return !account->isCheckingKeyring(); });
        auto& environment = QMHostingViewEnvironment::current();
        environment.account = account.get();
        environment.apiBaseURL = boost::urls::url(service.baseURL());
        environment.openURL = [this](const QUrl& url) { opened.push_back(url); };
        environment.statusCheckPause = std::chrono::milliseconds(10);
    }
    ~PublishTestHost() {
        // A reply still held at a gate would keep its request waiting while the service is torn
        // down. The gates are copied under the lock and opened outside it, because a released
        // reply takes the same mutex next.
        std::vector<std::shared_ptr<Gate>> held;
        {
            std::lock_guard lock(mutex);
            for (auto& [key, gate] : gates) held.push_back(gate);
        }
        for (auto& gate : held) gate->open(100);
        // The environment holds a raw pointer to the account and a lambda capturing this host, so
        // it is reset before the members go.
        QMHostingViewEnvironment::current() = QMHostingViewEnvironment{};
        QMDefaults::store().removeObject(QMHubTokenService::baseURLDefaultsKey);
        QMKeychain::setStore(nullptr);
    }

    // Returns once the connection attempt has ended. With "bad-key" the token request is answered
    // with 401.
    void signInWithPastedKey(const std::string& key = "pasted-key") {
        account->setPastedKey(key);
        runOnGui(account->connectWithPastedKey());
    }

    // A gate stays in place after it is opened, and later matching requests wait on it too.
    // Holding the same key again replaces the gate for new requests only.
    std::shared_ptr<Gate> hold(const std::string& key) {
        std::lock_guard lock(mutex);
        auto gate = std::make_shared<Gate>();
        gates[key] = gate;
        return gate;
    }
    // Also applies to a request already held at a gate, since overrides are read after the wait.
    void override(const std::string& key, FakeReply reply) {
        std::lock_guard lock(mutex);
        overrides[key] = std::move(reply);
    }
    void setPages(std::vector<std::string> list) {
        std::lock_guard lock(mutex);
        pages = std::move(list);
        nextPage = 0;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // Matches by prefix, so "POST /v1/sites" also counts a POST to "/v1/sites/x/deploy".
    std::size_t count(const std::string& methodAndPrefix) const {
        std::size_t n = 0;
        for (const auto& t : targets())
            if (t.starts_with(methodAndPrefix)) ++n;
        return n;
    }

    FakeReply answer(const FakeRequest& r) {
        const std::string request = r.method + " " + r.target;
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex);
            // The last match is kept. Matching keys are prefixes of one request and the map is
            // sorted, so that is the longest one.
            for (const auto& [key, g] : gates)
                if (request.starts_with(key)) gate = g;
        }
        // Waits without the mutex, so other requests are still answered and the test can still
        // change replies.
        if (gate) gate->wait();
        std::lock_guard lock(mutex);
        // The longest matching override wins.
        const FakeReply* chosen = nullptr;
        // With overrides for "GET /v1/" (8 characters) and "GET /v1/runtimes/" (17), a GET of
        // "/v1/runtimes/x" takes the second.
        std::size_t chosenLength = 0;
        for (const auto& [key, reply] : overrides)
            if (request.starts_with(key) && key.size() >= chosenLength) {
                chosen = &reply;
                chosenLength = key.size();
            }
        if (chosen) return *chosen;
        if (r.method == "POST" && r.target == "/auth/token") {
            if (r.header("authorization") == "Bearer bad-key") return vaporError(401, "Unauthorized");
            // The token has the three dotted parts of a JWT, but only the middle one carries
            // content: the account's email and plan.
            const auto payload = base64url(R"({"email":"dev@example.com","plan":"pro"})");
            return FakeReply::json(200, R"({"token":"h.)" + payload + R"(.s","expiresIn":3600})");
        }
        if (r.method == "POST" && r.target == "/auth/device/exchange")
            return FakeReply::json(200, R"({"apiKey":"minted-key"})");
        if (r.method == "DELETE" && r.target == "/auth/key") return FakeReply::json(204, "");
        if (r.target == "/health") return FakeReply::json(200, R"({"status":"ok","build":"1","sha":"x"})");
        const std::string site = nlohmann::json{{"id", kDeploymentID},
                                                {"subdomain", "x"},
                                                {"hostingTier", "vapor"},
                                                {"url", "https://x.example"},
                                                {"isDomainVerified", false}}
                                     .dump();
        // Takes every GET below /v1/sites/, whatever the path ends with, so the suffix rules
        // further down never see those.
        if (r.method == "GET" && r.target.starts_with("/v1/sites/"))
            return published ? FakeReply::json(200, site) : vaporError(404, "Site not found");
        if (r.target == "/v1/sites") return FakeReply::json(200, site);
        if (r.target.ends_with("/git")) return FakeReply::json(200, R"({"connected":false})");
        if (r.target == "/v1/runtimes" || r.target.ends_with("/cancel-deploy"))
            return FakeReply::json(200, runtimeJSON("ready"));
        if (r.target.ends_with("/deploy"))
            return FakeReply::json(200, R"({"deploymentID":")" + kDeploymentID + R"(","status":"queued"})");
        // Must stay ahead of the general runtime GET below, which would otherwise answer a log
        // request under /v1/runtimes/.
        if (r.target.find("/logs") != std::string::npos) {
            if (nextPage < pages.size()) return FakeReply::json(200, pages[nextPage++]);
            // Once the pages run out, the log stays empty and unfinished, so a test ends it with a
            // page marked finished.
            return FakeReply::json(200, logPage({}, 0, false));
        }
        if (r.method == "GET" && r.target.starts_with("/v1/runtimes/"))
            return FakeReply::json(200, runtimeJSON("active"));
        return vaporError(404, "Not Found");
    }
};

}  // namespace qmtest
