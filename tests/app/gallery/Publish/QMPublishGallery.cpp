// The publish sheet in each phase, the hosting page signed out, connecting,
// signed in and in error, and the service mark. The hosting service is a small
// responder on this machine whose answers put each view in its state.

#include "QMGallery.hpp"

#include "Services/Async/QMTask.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Publish/QMNimbrostMark.hpp"
#include "Views/Publish/QMNimbrostView.hpp"
#include "Views/Publish/QMPublishSheet.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace {

using Reply = std::optional<std::pair<int, std::string>>;

// Answers each request from `answer` (method and path); none leaves it waiting.
class Responder : public QTcpServer {
public:
    // Looked up when a request arrives, so it can be set after construction. While it is unset,
    // requests are left waiting.
    std::function<Reply(const std::string&, const std::string&)> answer;
    explicit Responder(QObject* parent) : QTcpServer(parent) {
        // Port 0 lets the system pick a free port, so several responders can run at once.
        // baseURL() reads the chosen port back.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several connections, so the queue is emptied each time.
            while (auto* socket = nextPendingConnection()) {
                // With the socket as context, the connection ends when the socket is destroyed.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    auto& buffer = buffers_[socket];
                    buffer += socket->readAll().toStdString();
                    // A request can arrive in pieces, so nothing is answered until the blank line
                    // that ends the headers is there. The body is not looked at.
                    if (buffer.find("\r\n\r\n") == std::string::npos || buffer == "done") return;
                    const auto line = buffer.substr(0, buffer.find("\r\n"));
                    // Marks the request as taken before it is answered. The request line was
                    // copied out above, so overwriting the buffer does not affect it.
                    buffer = "done";
                    // "GET /health HTTP/1.1" gives the method "GET", the rest "/health HTTP/1.1"
                    // and the path "/health". A query string would stay attached to the path,
                    // which matters to answers that compare the whole path.
                    const auto method = line.substr(0, line.find(' '));
                    const auto rest = line.substr(line.find(' ') + 1);
                    const auto path = rest.substr(0, rest.find(' '));
                    auto reply = answer ? answer(method, path) : Reply{};
                    // The socket stays open without a reply, so the client goes on waiting.
                    // Entries use this to hold a view in the middle of a step.
                    if (!reply) return;
                    // Clients go by the status number, so the reason phrase can be any word.
                    // Content-Length counts the bytes of the body, which is what size() gives for
                    // a std::string.
                    const std::string response = "HTTP/1.1 " + std::to_string(reply->first) +
                                                 " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                                 std::to_string(reply->second.size()) +
                                                 "\r\nConnection: close\r\n\r\n" + reply->second;
                    socket->write(response.data(), static_cast<qint64>(response.size()));
                    // Closes after the pending bytes are written, as the Connection header
                    // announces.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(serverPort()); }

private:
    // Keyed by socket address. The sockets are children of the server and are not deleted earlier
    // here, so an address is not reused while its entry exists.
    std::map<QTcpSocket*, std::string> buffers_;
};

// Lets callers write an object as a braced list of pairs: {{"a", 1}} becomes {"a":1}.
std::string json(const nlohmann::json& value) { return value.dump(); }

// Keeps preferences in memory, so showing an account neither reads nor changes the settings of the
// person running the gallery.
class GalleryPreferences : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string& key) const override {
        auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional<Value>(found->second);
    }
    void set(const std::optional<Value>& value, const std::string& key) override {
        // Setting nothing or a JSON null removes the key, so object() then reports it as not set.
        if (value && !value->is_null())
            values_[key] = *value;
        else
            values_.erase(key);
    }
    // Defaults are dropped, so a key that was not set has no value even if a default was
    // registered for it.
    void registerDefaults(const std::map<std::string, Value>&) override {}

private:
    std::map<std::string, Value> values_;
};

// One store for all accounts made here. Being static it outlives them, and a value set during one
// entry is still there for the next one in the same process.
GalleryPreferences& preferences() {
    static GalleryPreferences store;
    return store;
}

// The URL alphabet without padding, as used for the parts of a JSON Web Token: "{}" becomes "e30"
// and not "e30=".
std::string base64url(const std::string& text) {
    std::string out = QByteArray::fromStdString(text)
                          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                          .toStdString();
    return out;
}

// Runs the event loop until done() holds or the time is up, without telling the caller which it
// was. With a condition that is false throughout it is a plain pause that keeps events going, as
// in the 60 ms waits below.
void spinUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Decides in makeAccount() whether a key is stored and how the request for a token ends.
enum class AccountState { signedOut, connecting, signedIn, error };

// An account in the given state, with a stand-in account host.
QMNimbrostAccount* makeAccount(AccountState state, QObject* parent) {
    QMNimbrostAccount::Dependencies d;
    // Nothing completes this one-shot, so a coroutine that awaits it stays suspended. Both lambdas
    // share ownership, which keeps it alive as long as the account's dependencies.
    auto never = std::make_shared<QMOneShot<std::string>>();
    d.connect = [never]() -> qm::async<std::string> { co_return co_await never->wait(); };
    // The state decides how this ends: connecting hangs, error throws, and the others get a token.
    d.token = [state, never](std::string) -> qm::async<std::string> {
        if (state == AccountState::connecting) co_return co_await never->wait();
        if (state == AccountState::error) throw std::runtime_error(qm::gallery::outside("Nimbrost is unreachable right now."));
        // Three parts separated by dots, like a JSON Web Token. The middle one is the JSON with
        // email and plan; the outer two are fillers.
        co_return "h." + base64url(json({{"email", qm::gallery::outside("dev@example.com")}, {"plan", qm::gallery::outside("pro")}})) + ".s";
    };
    d.revoke = [](std::string) -> qm::async<void> { co_return; };
    // A key is found for signedIn alone. Connecting and error begin without one and get theirs by
    // pasting below.
    d.loadKey = [state]() -> std::optional<std::string> {
        if (state == AccountState::signedIn) return std::string("gallery-key");
        return std::nullopt;
    };
    // Saving and removing report success without touching a keyring.
    d.saveKey = [](std::string) { return true; };
    d.removeKey = [] { return true; };
    auto* account = new QMNimbrostAccount(std::move(d), preferences(), parent);
    // The keyring check has to be over before the account is driven further, or its result could
    // arrive in the middle of the next step.
    spinUntil([&] { return !account->isCheckingKeyring(); });
    if (state == AccountState::signedIn) {
        // Detached because nobody awaits the task. It advances while the loop below runs events.
        QMTask::spawn(account->refresh()).detach();
        spinUntil([&] { return account->state().kind == QMNimbrostAccount::State::Kind::signedIn; });
    } else if (state != AccountState::signedOut) {
        // The key must be set before connecting, which uses it. The token lambda then hangs or
        // throws, and that brings the account to the target state. A signed-out account needs
        // neither branch.
        account->setPastedKey("typed-key");
        QMTask::spawn(account->connectWithPastedKey()).detach();
        const auto target =
            state == AccountState::connecting ? QMNimbrostAccount::State::Kind::connecting : QMNimbrostAccount::State::Kind::error;
        spinUntil([&] { return account->state().kind == target; });
    }
    return account;
}

// Not emptied between runs. makeState() avoids old data by taking a new folder each time.
std::filesystem::path scratch() {
    return std::filesystem::path(QDir::tempPath().toStdString()) / "qm-gallery-publish";
}

// A Vapor project folder of that name.
std::filesystem::path projectFolder(const std::string& name) {
    const auto folder = scratch() / "projects" / name;
    // Creates the parents too, and must come first because an output stream does not create
    // folders.
    std::filesystem::create_directories(folder / "Sources/App");
    // Writes a manifest that depends on Vapor and Fluent. The name goes into a Swift string as it
    // is, so it must not contain quotes or backslashes. A second call with the same name rewrites
    // the same text.
    std::ofstream(folder / "Package.swift")
        << "// swift-tools-version:5.9\nimport PackageDescription\nlet package = Package(name: \"" << name
        << "\", dependencies: [.package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\"), "
           ".package(url: \"https://github.com/vapor/fluent.git\", from: \"4.0.0\")], targets: [.executableTarget(name: "
           "\"App\", dependencies: [.product(name: \"Vapor\", package: \"vapor\")])])\n";
    std::ofstream(folder / "Sources/App/main.swift") << "import Vapor\n";
    return folder;
}

QMAppViewModel* makeState(QObject* parent) {
    // The random part gives each state an empty folder, so projects saved by one entry don't show
    // up in another.
    const auto folder = scratch() / ("state-" + QMUUID::random().uuidString());
    std::filesystem::create_directories(folder);
    return new QMAppViewModel(std::make_shared<QMPersistenceService>(folder / "config.json"),
                              std::make_shared<QMSidebarLayoutStore>(folder),
                              std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
                              std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"), parent);
}

QMProject addProject(QMAppViewModel* state, const std::string& name, std::optional<std::string> subdomain = {},
                     std::optional<QMDate> deployed = {}) {
    // Adds the folder the way the app does, then changes a copy of the list and sets it back. This
    // relies on the new project being the last one. The returned project is read again afterwards,
    // so it has the changed name, subdomain and date.
    state->addProject(projectFolder(name));
    auto projects = state->projects();
    projects.back().name = qm::gallery::outside(name);
    projects.back().publishedSubdomain = subdomain;
    projects.back().lastDeployedAt = deployed;
    state->setProjects(projects);
    return state->projects().back();
}

// Serves as site, runtime and deployment id alike, as no answer here has to tell them apart.
const std::string kID = "8F0E6A52-3C1D-4E44-9B7A-0C2B1F3D4E5A";

// One page of a deployment log. The cursor is the number of lines sent, so the eight lines of
// kBuildLog give 8. With finished set to false the reader has reason to ask for more.
std::string logPage(const std::vector<std::string>& lines, bool finished, const std::string& status) {
    return json({{"deploymentID", kID}, {"status", status}, {"lines", lines}, {"nextCursor", lines.size()},
                 {"finished", finished}});
}

// The building-console entry compares the console with the length of this list, so lines can be
// added or removed freely. The failed entry keeps the first five.
const std::vector<std::string> kBuildLog = {
    "==> Resolving packages",   "Fetching https://github.com/vapor/vapor.git",
    "Computing version for vapor", "==> Building for production", "[1/214] Compiling NIOCore ByteBuffer.swift",
    "[87/214] Compiling Vapor Application.swift", "[214/214] Linking App", "==> Releasing",
};

// The default answers of a hosting service to a first publish.
Reply hosting(const std::string& method, const std::string& path) {
    if (path == "/health") return Reply{{200, R"({"status":"ok","build":"1","sha":"x"})"}};
    // No site has the name yet, as before a first publish. It matches paths with something after
    // the slash; the bare "/v1/sites" goes to the next case.
    if (method == "GET" && path.starts_with("/v1/sites/")) return Reply{{404, R"({"error":true,"reason":"Not Found"})"}};
    if (path == "/v1/sites")
        return Reply{{200, json({{"id", kID}, {"subdomain", "x"}, {"hostingTier", "vapor"}, {"url", "https://x.example"},
                                 {"isDomainVerified", false}})}};
    // No repository is connected. Paths under /v1/sites/ don't get here with GET, since the case
    // above takes them.
    if (path.ends_with("/git")) return Reply{{200, R"({"connected":false})"}};
    if (path == "/v1/runtimes") return Reply{{200, json({{"id", kID}, {"flyAppName", "a"}, {"status", "ready"}})}};
    if (path.ends_with("/deploy")) return Reply{{200, json({{"deploymentID", kID}, {"status", "queued"}})}};
    // Log requests end up here as well, so an entry whose run gets as far as the log answers those
    // itself.
    return Reply{{404, R"({"error":true,"reason":"Not Found"})"}};
}

// What an entry can vary about the sheet. The defaults show the form of a signed-in account on a
// first publish, with no run started.
struct SheetSetup {
    AccountState account = AccountState::signedIn;
    std::function<Reply(const std::string&, const std::string&)> answer = hosting;
    // Starts a run and waits until the service is in the wanted state.
    bool publish = false;
    // Must be set when publish is true, because sheet() calls it and an empty std::function
    // throws.
    std::function<bool(const QMPublishService&)> until;
    // When set, the sheet opens to deploy the latest commit instead of publishing the folder.
    std::optional<QMPublishedSite::Git> git;
    // When set, the project counts as published under this name, with a deployment 30 hours ago.
    std::optional<std::string> subdomain;
    bool unfoldOptions = false;
};

QWidget* sheet(SheetSetup setup) {
    // Owns the responder, the account, the state and the sheet, so deleting the returned widget
    // cleans up everything made here.
    auto* holder = new QWidget;
    auto* responder = new Responder(holder);
    responder->answer = setup.answer;
    // Shared by the hosting views, so it is filled in before the sheet is made and reset at the
    // end.
    auto& environment = QMHostingViewEnvironment::current();
    environment.account = makeAccount(setup.account, holder);
    environment.apiBaseURL = boost::urls::url(responder->baseURL());
    environment.tokenProvider = [](std::string) -> qm::async<std::string> { co_return "token"; };
    // A short pause between status checks, so a run reaches the wanted state quickly.
    environment.statusCheckPause = std::chrono::milliseconds(1);
    auto* state = makeState(holder);
    const auto project = addProject(state, "Bakery", setup.subdomain,
                                    setup.subdomain ? std::optional<QMDate>(qm::date::now() - std::chrono::hours(30))
                                                    : std::nullopt);
    auto mode = setup.git ? QMPublishSheet::Mode::deployLatestCommit(*setup.git) : QMPublishSheet::Mode::publish();
    auto* publish = new QMPublishSheet(state, project, mode, holder);
    // Without window flags the sheet is laid out inside the holder instead of opening as a window
    // of its own.
    publish->setWindowFlags(Qt::Widget);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(publish);
    holder->show();
    // The toggle is found by its object name, so renaming it in the sheet leaves the options
    // folded here without an error.
    if (setup.unfoldOptions)
        if (auto* toggle = publish->findChild<QToolButton*>("serverOptionsToggle")) toggle->click();
    // The published status has to arrive before the form is complete. A sheet without a form, as
    // when the key is missing, would wait for nothing, so its absence ends the wait too.
    spinUntil([&] { return publish->publishedStatus().has_value() || !publish->findChild<QWidget*>("publishForm"); }, 3000);
    if (setup.publish) {
        if (setup.git)
            publish->startDeployLatestCommit();
        else
            publish->startPublish();
        // service() can still be null right after the start, so it is tested before the condition
        // looks at it.
        spinUntil([&] { return publish->service() && setup.until(*publish->service()); });
    }
    // Gives late layout and paint events 60 ms to run.
    spinUntil([] { return false; }, 60);
    holder->hide();
    // Measured last, when the content is final, so the picture fits the phase reached and not the
    // form it started from.
    holder->setFixedSize(holder->sizeHint());
    // Clears the shared environment, so views made later don't pick up an account that belongs to
    // this holder.
    QMHostingViewEnvironment::current() = QMHostingViewEnvironment{};
    return holder;
}

bool inPhase(const QMPublishService& service, QMPublishService::Phase::Case kind) {
    return service.phase().kind == kind;
}

QWidget* page(AccountState account) {
    auto* holder = new QWidget;
    auto* responder = new Responder(holder);
    responder->answer = [](const std::string& method, const std::string& path) -> Reply {
        // Builds the answer for one runtime and adds the error message when there is one.
        auto runtime = [](const std::string& status, const std::string& error = "") {
            nlohmann::json r{{"id", kID}, {"flyAppName", "a"}, {"status", status}};
            if (!error.empty()) r["errorMessage"] = error;
            return Reply{{200, r.dump()}};
        };
        // Has to come before the general "/git" case, which would report Bakery as not connected.
        if (path == "/v1/runtimes/bakery/git")
            return Reply{{200, json({{"connected", true}, {"repoFullName", qm::gallery::outside("ana/bakery")}, {"branch", "main"}, {"autoDeploy", true}})}};
        if (path.ends_with("/git")) return Reply{{200, R"({"connected":false})"}};
        // Each published project gets a different runtime status, so the page shows active, error
        // and deploying side by side.
        if (path == "/v1/runtimes/bakery") return runtime("active");
        if (path == "/v1/runtimes/ledger") return runtime("error", qm::gallery::outside("Health check failed on port 8080"));
        if (path == "/v1/runtimes/atlas") return runtime("deploying");
        (void)method;
        return Reply{{404, R"({"error":true,"reason":"Not Found"})"}};
    };
    auto& environment = QMHostingViewEnvironment::current();
    environment.account = makeAccount(account, holder);
    environment.apiBaseURL = boost::urls::url(responder->baseURL());
    environment.tokenProvider = [](std::string) -> qm::async<std::string> { co_return "token"; };
    auto* state = makeState(holder);
    // The other states show the page without projects.
    if (account == AccountState::signedIn) {
        addProject(state, "Bakery", std::string("bakery"), qm::date::now() - std::chrono::hours(3));
        addProject(state, "Ledger", std::string("ledger"), qm::date::now() - std::chrono::hours(50));
        // Has a subdomain but no deployment date, which fits a first deployment still under way.
        addProject(state, "Atlas", std::string("atlas"));
        // The last two have no subdomain, so they are projects that were not published.
        addProject(state, "Scratchpad");
        addProject(state, "Weather API");
    }
    auto* view = new QMNimbrostView(state, holder);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    // The height follows the content of each state, the tallest being the two with the key field
    // open.
    holder->resize(720, account == AccountState::signedIn ? 560 : account == AccountState::signedOut ? 880 : 1000);
    holder->show();
    // A key was pasted for connecting and in error: its field is open.
    if (account == AccountState::connecting || account == AccountState::error)
        if (auto* toggle = view->findChild<QToolButton*>("accountPasteKeyToggle")) toggle->click();
    // For a signed-in account isChecking() may still be false before the first check starts, so
    // the sites must have arrived as well. The other states have none to wait for.
    spinUntil([&] { return !view->isChecking() && (account != AccountState::signedIn || !view->sites().empty()); });
    spinUntil([] { return false; }, 60);
    // The page stays shown, so rendering it does not start another check.
    QMHostingViewEnvironment::current() = QMHostingViewEnvironment{};
    return holder;
}

// The mark at each detail, on a light and a dark background.
QWidget* marks() {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    for (bool dark : {false, true}) {
        auto* row = new QWidget(holder);
        // A plain child widget does not paint its own background, so without this both rows would
        // show the colour behind them.
        row->setAutoFillBackground(true);
        auto palette = row->palette();
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 32) : QColor(246, 246, 246));
        row->setPalette(palette);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(20);
        for (qreal size : {16.0, 28.0, 48.0, 96.0}) {
            auto* mark = new QMNimbrostMark(size, row);
            // The mark gets the row's palette too, so it can draw to suit the background it stands
            // on.
            mark->setPalette(palette);
            layout->addWidget(mark, 0, Qt::AlignVCenter);
        }
        // Takes up the spare width, so the marks keep their size and stay on the left.
        layout->addStretch(1);
        column->addWidget(row);
    }
    holder->resize(holder->sizeHint());
    return holder;
}

}  // namespace

QM_GALLERY_ENTRY("publish-sheet-form", [] { return sheet({}); });
QM_GALLERY_ENTRY("publish-sheet-form-republish-options", [] {
    SheetSetup setup;
    setup.subdomain = "bakery";
    setup.unfoldOptions = true;
    // Answers for a site that exists and has a repository, where hosting() would say 404 and not
    // connected. Other paths fall through to it.
    setup.answer = [](const std::string& method, const std::string& path) -> Reply {
        if (path == "/v1/sites/bakery")
            return Reply{{200, json({{"id", kID}, {"subdomain", "bakery"}, {"hostingTier", "vapor"},
                                     {"url", "https://bakery.example"}, {"isDomainVerified", false}})}};
        if (path == "/v1/runtimes/bakery/git")
            return Reply{{200, json({{"connected", true}, {"repoFullName", qm::gallery::outside("ana/bakery")}, {"branch", "main"}})}};
        return hosting(method, path);
    };
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-progress-provisioning", [] {
    SheetSetup setup;
    setup.publish = true;
    setup.answer = [](const std::string& method, const std::string& path) -> Reply {
        // The request for a runtime stays open, so the run can't get past provisioning.
        if (path == "/v1/runtimes") return std::nullopt;
        return hosting(method, path);
    };
    setup.until = [](const QMPublishService& s) { return inPhase(s, QMPublishService::Phase::Case::provisioning); };
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-progress-building-console", [] {
    SheetSetup setup;
    setup.publish = true;
    // Shared, because copying the std::function copies the lambda, and the copies must count
    // together.
    auto served = std::make_shared<int>(0);
    setup.answer = [served](const std::string& method, const std::string& path) -> Reply {
        if (path.find("/logs") != std::string::npos) {
            // The first log request gets the whole log as unfinished, and later ones are left
            // waiting. The console is then full while the build goes on.
            if ((*served)++ == 0) return Reply{{200, logPage(kBuildLog, false, "building")}};
            return std::nullopt;
        }
        return hosting(method, path);
    };
    // Waits for the lines and not for the phase, as the phase could be reached with the console
    // still empty.
    setup.until = [](const QMPublishService& s) { return s.consoleOutput().size() == kBuildLog.size(); };
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-published", [] {
    SheetSetup setup;
    setup.publish = true;
    setup.answer = [](const std::string& method, const std::string& path) -> Reply {
        // A single finished page carries both the log and the successful end.
        if (path.find("/logs") != std::string::npos) return Reply{{200, logPage(kBuildLog, true, "succeeded")}};
        return hosting(method, path);
    };
    setup.until = [](const QMPublishService& s) { return inPhase(s, QMPublishService::Phase::Case::succeeded); };
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-failed-stuck", [] {
    SheetSetup setup;
    setup.publish = true;
    setup.answer = [](const std::string& method, const std::string& path) -> Reply {
        // The service refuses the deployment with 409 after site and runtime were set up, so the
        // run fails before there is a log.
        if (path.ends_with("/deploy"))
            return Reply{{409, json({{"error", true}, {"reason", qm::gallery::outside("Runtime is not ready for deployment yet")}})}};
        return hosting(method, path);
    };
    setup.until = [](const QMPublishService& s) { return inPhase(s, QMPublishService::Phase::Case::failed); };
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-failed-console", [] {
    SheetSetup setup;
    setup.publish = true;
    setup.answer = [](const std::string& method, const std::string& path) -> Reply {
        if (path.find("/logs") != std::string::npos) {
            auto lines = kBuildLog;
            // Keeps the lines up to "[1/214]" and adds the error as the sixth, so the log breaks
            // off in the middle of compiling.
            lines.resize(5);
            lines.push_back(qm::gallery::outside("error: cannot find 'Environmnet' in scope"));
            return Reply{{200, logPage(lines, true, "failed")}};
        }
        return hosting(method, path);
    };
    setup.until = [](const QMPublishService& s) { return inPhase(s, QMPublishService::Phase::Case::failed); };
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-missing-key", [] {
    SheetSetup setup;
    setup.account = AccountState::signedOut;
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-missing-key-error", [] {
    SheetSetup setup;
    setup.account = AccountState::error;
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-deploy-latest-commit", [] {
    SheetSetup setup;
    setup.subdomain = "bakery";
    // publish stays false, so the sheet is shown before the deployment starts.
    setup.git = QMPublishedSite::Git{qm::gallery::outside("ana/bakery"), "main", true};
    return sheet(setup);
});
QM_GALLERY_ENTRY("publish-sheet-deployed", [] {
    SheetSetup setup;
    setup.subdomain = "bakery";
    setup.git = QMPublishedSite::Git{qm::gallery::outside("ana/bakery"), "main", true};
    setup.publish = true;
    setup.answer = [](const std::string& method, const std::string& path) -> Reply {
        // One line is enough here: the page is finished and successful, which ends the run.
        if (path.find("/logs") != std::string::npos) return Reply{{200, logPage({"==> Deployed"}, true, "succeeded")}};
        return hosting(method, path);
    };
    setup.until = [](const QMPublishService& s) { return inPhase(s, QMPublishService::Phase::Case::succeeded); };
    return sheet(setup);
});
QM_GALLERY_ENTRY("nimbrost-page-signed-out", [] { return page(AccountState::signedOut); });
QM_GALLERY_ENTRY("nimbrost-page-connecting", [] { return page(AccountState::connecting); });
QM_GALLERY_ENTRY("nimbrost-page-error", [] { return page(AccountState::error); });
QM_GALLERY_ENTRY("nimbrost-page-signed-in", [] { return page(AccountState::signedIn); });
QM_GALLERY_ENTRY("nimbrost-mark", [] { return marks(); });
