// The application state against a scripted owner of the services: the bridge
// (status, events, loss), the batch actions, the project and database commands,
// the sweeps and the network rules.

#include "Daemon/Service/QMDaemonService.hpp"
#include "Services/Async/QMKitThread.hpp"

#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMFileSizeLimit.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves the declaration of environ to the program; posix_spawn gets it below as the child's
// environment.
extern char** environ;

namespace {

using Action = QMAppViewModel::ServerBatchAction;

// A model already connected to a fake backend. The model reference is taken from the fixture, so
// the fixture has to be declared before it.
struct Connected {
    qmtest::AppStateFixture f;
    std::shared_ptr<QMFakeBackend> backend = std::make_shared<QMFakeBackend>();
    QMAppViewModel& m = *f.model;
    int lost = 0;

    explicit Connected(std::vector<QMProject> projects = {}, std::vector<QMServer> servers = {}) {
        // The status is filled in before connecting, because connecting is what reads it.
        backend->status.projects = std::move(projects);
        backend->status.servers = std::move(servers);
        backend->status.network.dnsRunning = true;
        backend->status.network.dnsPort = 5301;
        // The callback keeps a pointer to this object, so a Connected has to stay where it was
        // made. It is set before connecting, so that a loss during the connection would count too.
        m.onDaemonConnectionLost = [this] { ++lost; };
        qmtest::runOnGui(m.connectToDaemon(backend));
    }
    // Yielding only queues the event; the model applies it when the event loop runs. The short
    // spin gives it that turn, so a test can look at the state right after push().
    void push(QMEvent event) {
        backend->stream->yield(std::move(event));
        qmtest::spin(std::chrono::milliseconds(30));
    }
    std::filesystem::path folder(const std::string& name) {
        std::filesystem::create_directories(f.state / name);
        return f.state / name;
    }
    // A project the owner of the services lists, and its server's model.
    std::pair<QMProject, QMServerViewModel*> listed(const std::string& name) {
        // The list in the event holds just this project. The returned model belongs to the
        // application state and is null if the project did not get there.
        auto project = qmtest::project(name, 8080, folder(name));
        push(QMEvent::projectsChanged({project}));
        return {project, m.existingServerViewModel(project.id)};
    }
};


}  // namespace

TEST(QMAppViewModelBridgeTests, SubscribesFirstThenAppliesTheFullStatus) {
    qmtest::TempDir scratch("qm-bridge");
    auto a = qmtest::project("A", 8080, scratch.path());
    // The status already names a running server, so its model has to exist and be running when the
    // connection is done, without any event.
    Connected c({a}, {qmtest::server(a, QMServerStatus::running)});
    // Then the console lines the daemon kept of the server it reports.
    EXPECT_EQ(c.backend->calls, (std::vector<std::string>{"events", "status", "logs"}));
    ASSERT_EQ(c.m.projects().size(), 1u);
    ASSERT_TRUE(c.m.existingServerViewModel(a.id));
    EXPECT_EQ(c.m.existingServerViewModel(a.id)->status(), QMServerStatus::running);
    EXPECT_TRUE(c.m.dnsRunning());
    EXPECT_EQ(c.m.dnsPort(), 5301);

    // A second backend is ignored while one is set.
    auto other = std::make_shared<QMFakeBackend>();
    // The call returns normally but must not touch the newcomer: neither its events nor its status
    // are asked for.
    qmtest::runOnGui(c.m.connectToDaemon(other));
    EXPECT_EQ(c.m.daemon(), c.backend);
    EXPECT_TRUE(other->calls.empty());
}

// The backlog and the stream overlap: the backlog ends with /one and /two, the stream begins with
// them. Joined at the overlap, the console gets four lines, not six.
TEST(QMAppViewModelBridgeTests, AnAdoptedDaemonsBacklogShowsOnceBeforeItsLinesAreFollowed) {
    qmtest::TempDir scratch("qm-bridge");
    auto a = qmtest::project("A", 8080, scratch.path());
    auto b = qmtest::project("B", 8081, scratch.path() / "b");
    qmtest::AppStateFixture f;
    auto backend = std::make_shared<QMFakeBackend>();
    backend->status.projects = {a, b};
    // The server in the error state is asked for its backlog too, which is why two Logs commands
    // are expected below.
    backend->status.servers = {qmtest::server(a, QMServerStatus::running), qmtest::server(b, QMServerStatus::error)};
    const std::string started = "[ NOTICE ] Server started on http://127.0.0.1:8080";
    // The proxy logged the first request: its entry keeps its own time, status
    // and duration; the second is known from its console line only.
    QMLogEntry one;
    one.id = QMUUID::random();
    one.timestamp = qm::date::now() - std::chrono::minutes(5);
    one.path = "/one";
    one.statusCode = 201;
    one.duration = 0.25;
    one.projectID = a.id;
    one.source = QMLogSource::proxy;
    // Answers the two kinds of command this connection needs. With another kind, std::get would
    // throw, so an unexpected command does not pass unnoticed.
    backend->answer = [&](const QMDaemonCommand& command) {
        if (auto* requests = std::get_if<QMDaemonCommand::RequestLog>(&command.value))
            return QMDaemonResult::requestLog(requests->projectID == a.id ? std::vector<QMLogEntry>{one}
                                                                          : std::vector<QMLogEntry>{});
        auto& logs = std::get<QMDaemonCommand::Logs>(command.value);
        auto* server = std::get_if<QMServiceRef::Server>(&logs.service.value);
        if (server && server->projectID == a.id)
            return QMDaemonResult::logLines({started, "[ INFO ] GET /one", "[ INFO ] GET /two"});
        return QMDaemonResult::logLines({});
    };
    // Lines the server printed after the subscription: the last two are in the
    // backlog already, the third is new.
    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(a.id), "[ INFO ] GET /one"));
    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(a.id), "[ INFO ] GET /two"));
    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(a.id), "[ INFO ] GET /three"));
    // The three lines were yielded before this call, so they wait in the stream while the backlog
    // is read, just like lines printed between subscription and answer.
    qmtest::runOnGui(f.model->connectToDaemon(backend));
    auto logs = backend->sentOf<QMDaemonCommand::Logs>();
    ASSERT_EQ(logs.size(), 2u) << "one backlog per server the daemon reports";
    EXPECT_EQ(logs[0].lines, QMDaemonService::maxLogLines);
    auto* model = f.model->existingServerViewModel(a.id);
    ASSERT_TRUE(model);
    const std::deque<std::string> expected{started, "[ INFO ] GET /one", "[ INFO ] GET /two", "[ INFO ] GET /three"};
    // Waiting for at least the expected number, not exactly it, lets the comparison below show the
    // surplus if lines came twice.
    ASSERT_TRUE(qmtest::runUntil([&] { return model->consoleLines().size() >= expected.size(); }));
    EXPECT_EQ(model->consoleLines(), expected);
    // Three of the four lines are requests; the start notice is none. /one appears once, as the
    // proxy's entry with its own time and status 201, and the two known from the console have
    // status 0.
    ASSERT_EQ(model->requestLog().size(), 3u);
    EXPECT_EQ(model->requestLog()[0], one);
    EXPECT_EQ(model->requestLog()[1].path, "/two");
    EXPECT_EQ(model->requestLog()[1].statusCode, 0);
    EXPECT_EQ(model->requestLog()[2].path, "/three");
    // The entry's own event, which waited while the backlog was read, adds nothing.
    backend->stream->yield(QMEvent::requestLogged(one));
    // Nothing is expected to change, so there is no condition to wait for; a fixed time is given
    // for a wrong entry to turn up.
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(model->requestLog().size(), 3u);
    EXPECT_TRUE(f.model->existingServerViewModel(b.id)->consoleLines().empty());

    // Later, the same line again is a new request.
    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(a.id), "[ INFO ] GET /three"));
    // The overlap is matched against the backlog only while catching up. A repeated /three now
    // makes the fifth line and the fourth request.
    ASSERT_TRUE(qmtest::runUntil([&] { return model->consoleLines().size() == expected.size() + 1; }));
    EXPECT_EQ(model->requestLog().size(), 4u);
    f.model->disconnectFromDaemon();

    // The services run in this process have put every line in the stream.
    qmtest::AppStateFixture g;
    auto inProcess = std::make_shared<QMFakeBackend>(QMAppBackend::Form::inProcess);
    // The same two servers made the first model send two Logs commands, so the empty list below
    // comes from the form of the backend alone.
    inProcess->status = backend->status;
    qmtest::runOnGui(g.model->connectToDaemon(inProcess));
    EXPECT_TRUE(inProcess->sentOf<QMDaemonCommand::Logs>().empty());
    g.model->disconnectFromDaemon();
}

TEST(QMAppViewModelBridgeTests, EventsChangeTheStateAndUnknownProjectsAreDropped) {
    Connected c;
    auto a = qmtest::project("A", 8080, c.folder("A"));
    // Watching needs both this flag and a running server; the two server events below change just
    // the second.
    a.restartsOnFileChange = true;
    c.push(QMEvent::projectsChanged({a}));
    auto* model = c.m.existingServerViewModel(a.id);
    ASSERT_TRUE(model);

    // A running server of a project that rebuilds on change is watched; stopped, it is not.
    c.push(QMEvent::serverChanged(qmtest::server(a, QMServerStatus::running)));
    EXPECT_TRUE(model->isWatching());
    c.push(QMEvent::serverChanged(qmtest::server(a, QMServerStatus::stopped)));
    EXPECT_FALSE(model->isWatching());

    // The copy keeps its id when its status is changed below, and that id is how the list finds
    // the entry to replace.
    auto first = qmtest::database("one", QMDatabaseType::postgresql);
    auto second = qmtest::database("two", QMDatabaseType::redis);
    c.push(QMEvent::databasesChanged({first}));
    c.push(QMEvent::databaseChanged(second));  // unknown: appended
    first.status = QMDatabaseStatus::running;
    c.push(QMEvent::databaseChanged(first));  // known: replaced in place
    ASSERT_EQ(c.m.databases().size(), 2u);
    EXPECT_EQ(c.m.databases()[0].status, QMDatabaseStatus::running);

    c.push(QMEvent::logLine(QMServiceRef::server(a.id), "[ INFO ] GET /"));
    c.push(QMEvent::logLine(QMServiceRef::server(QMUUID::random()), "lost line"));
    c.push(QMEvent::logLine(QMServiceRef::dns(), "dns line"));
    // Of the three lines one arrives: the second names a server that is not listed, and the third
    // belongs to the DNS service, which has no project console.
    EXPECT_EQ(model->consoleLines(), (std::deque<std::string>{"[ INFO ] GET /"}));

    QMLogEntry entry;
    entry.projectID = a.id;
    entry.path = "/hello";
    c.push(QMEvent::requestLogged(entry));
    // The same entry under an unlisted project has to be dropped, so the log ends at two: "/" from
    // the console line and "/hello" from the proxy.
    entry.projectID = QMUUID::random();
    c.push(QMEvent::requestLogged(entry));
    // The server's own request line is logged too; the proxy's entry for
    // another path joins it.
    ASSERT_EQ(model->requestLog().size(), 2u);
    EXPECT_EQ(model->requestLog().back().path, "/hello");

    std::vector<QMEvent> mail;
    // Mail events are handed on to this callback as they are.
    c.m.onMailEvent = [&](const QMEvent& e) { mail.push_back(e); };
    c.push(QMEvent::mailChanged({}));
    EXPECT_EQ(mail.size(), 1u);

    // networkChanged carries the whole status: projects too.
    QMFullStatus status;
    status.network.proxyRunning = true;
    // The status is applied as a whole, not merged: its project list is empty, so the listed
    // project goes, while the proxy is now running.
    c.push(QMEvent::networkChanged(status));
    EXPECT_TRUE(c.m.projects().empty());
    EXPECT_TRUE(c.m.proxyRunning());
    EXPECT_EQ(c.lost, 0);
}

// Requests the owner logged together reach each project's log in their order;
// those it left out while the window was behind are said in the console, as
// is every request of a batch the window itself had to skip.
TEST(QMAppViewModelBridgeTests, RequestsLoggedTogetherReachEachProjectInOrderAndWhatWasLeftOutIsSaid) {
    Connected c;
    auto a = qmtest::project("A", 8080, c.folder("A"));
    auto b = qmtest::project("B", 8081, c.folder("B"));
    c.push(QMEvent::projectsChanged({a, b}));
    auto* modelA = c.m.existingServerViewModel(a.id);
    auto* modelB = c.m.existingServerViewModel(b.id);
    ASSERT_TRUE(modelA && modelB);
    // Each entry gets an id of its own, so none can be taken for a repetition of another.
    auto entry = [](const QMProject& project, const std::string& path) {
        QMLogEntry e;
        e.id = QMUUID::random();
        e.projectID = project.id;
        e.path = path;
        e.statusCode = 200;
        e.source = QMLogSource::proxy;
        return e;
    };
    auto paths = [](const QMServerViewModel* model) {
        std::vector<std::string> out;
        for (const auto& e : model->requestLog()) out.push_back(e.path);
        return out;
    };

    // The second argument tells how many requests the owner left out for each project: 7 for A.
    // The entry of a project that is not listed is dropped without disturbing the others.
    c.push(QMEvent::requestsLogged({entry(a, "/a1"), entry(b, "/b1"), entry(a, "/a2"), entry(a, "/a3"),
                                    entry(QMProject{}, "/nobody")},
                                   {{a.id, 7}}));
    EXPECT_EQ(paths(modelA), (std::vector<std::string>{"/a1", "/a2", "/a3"}));
    EXPECT_EQ(paths(modelB), (std::vector<std::string>{"/b1"}));
    // The first number counts console lines and the second logged requests, so this note speaks of
    // 7 requests and no lines.
    EXPECT_EQ(modelA->consoleLines(), (std::deque<std::string>{QMServerViewModel::skippedOutputLine(0, 7)}));
    EXPECT_TRUE(modelB->consoleLines().empty());

    // The window is behind: a batch past what may wait is skipped, and each
    // project's console counts its requests and those left out before them.
    auto& stream = *c.backend->stream;
    // Fills the queue exactly to its limit, so that the batch after it is over. Lines of the DNS
    // service reach no project's console, which leaves both consoles free for the notes. The event
    // loop does not run here, so nothing drains meanwhile.
    for (std::size_t i = 0; i < QMAppViewModel::maxPendingEvents; ++i)
        stream.yield(QMEvent::logLine(QMServiceRef::dns(), "dns " + std::to_string(i)));
    stream.yield(QMEvent::requestsLogged({entry(a, "/x"), entry(b, "/y"), entry(b, "/z")}, {{b.id, 4}}));
    // The skipped batch takes no place in the queue; its counts are kept apart from the waiting
    // events.
    EXPECT_EQ(stream.pending(), QMAppViewModel::maxPendingEvents);
    ASSERT_TRUE(qmtest::runUntil([&] { return stream.pending() == 0 && modelB->consoleLines().size() == 1; }));
    // A had one request in the skipped batch, /x. B had two, /y and /z, and 4 the owner had left
    // out before, which makes 6.
    EXPECT_EQ(modelA->consoleLines().back(), QMServerViewModel::skippedOutputLine(0, 1));
    EXPECT_EQ(modelB->consoleLines().back(), QMServerViewModel::skippedOutputLine(0, 6));
    // Skipped requests are counted but not added to the log, so /y and /z are absent.
    EXPECT_EQ(paths(modelB), (std::vector<std::string>{"/b1"}));
    EXPECT_EQ(c.lost, 0);
}

// Two gaps are made on purpose, parted by an event that may not be skipped. The newest one can be
// partly filled from what the owner kept; the older one stays as it is.
TEST(QMAppViewModelBridgeTests, AFloodOfConsoleLinesWaitsBoundedAndTheConsoleSaysWhatWasSkipped) {
    Connected c;
    auto [a, model] = c.listed("A");
    ASSERT_TRUE(model);
    // The owner keeps the newest 500 lines of the run.
    std::vector<std::string> kept;
    // The last 500 of the 40000 late lines, numbers 39500 to 39999.
    for (int i = 39500; i < 40000; ++i) kept.push_back("late " + std::to_string(i));
    std::vector<std::int64_t> asked;
    c.backend->answer = [&](const QMDaemonCommand& command) {
        if (auto* logs = std::get_if<QMDaemonCommand::Logs>(&command.value)) {
            asked.push_back(logs->lines);
            // The owner gives no more than it keeps and no more than it is asked for, counted from
            // the end, so the newest lines are the ones returned.
            const auto n = std::min<std::size_t>(kept.size(), static_cast<std::size_t>(logs->lines));
            return QMDaemonResult::logLines(std::vector<std::string>(kept.end() - static_cast<std::ptrdiff_t>(n), kept.end()));
        }
        return QMDaemonResult::ok();
    };

    // The window is busy while a server floods its console and the proxy its
    // log: what waits for it stays bounded, and nothing but console lines
    // and logged requests is skipped.
    const auto server = QMServiceRef::server(a.id);
    auto& stream = *c.backend->stream;
    // The first 10000 lines fill the queue and the other 50000 are skipped.
    for (int i = 0; i < 60000; ++i) stream.yield(QMEvent::logLine(server, "line " + std::to_string(i)));
    // A change of state is queued even when the queue is full. It also ends the first gap: what is
    // skipped after it is counted in a second one.
    stream.yield(QMEvent::databasesChanged({qmtest::database("kept", QMDatabaseType::redis)}));
    QMLogEntry entry;
    entry.projectID = a.id;
    entry.path = "/flood";
    // Requests are skipped like console lines while the queue is full, but counted separately;
    // these 1000 open the second gap.
    for (int i = 0; i < 1000; ++i) stream.yield(QMEvent::requestLogged(entry));
    std::vector<QMEvent> run;
    for (int i = 0; i < 40000; ++i) run.push_back(QMEvent::logLine(server, "late " + std::to_string(i)));
    // No event that must be kept comes between the requests and this run, so its 40000 lines join
    // the same gap.
    stream.yieldAll(std::move(run));
    // The one above the limit is the database event; the skipped lines and requests added nothing.
    EXPECT_EQ(stream.pending(), QMAppViewModel::maxPendingEvents + 1);

    // The window catches up: the lines that waited, then where lines were
    // skipped, each gap in its place; once caught up, the newest lines the
    // owner kept are read back into the newest gap, whose note then counts
    // what is still missing. The console ends with the run's last line.
    QSignalSpy rewritten(model, &QMServerViewModel::consoleRewritten);
    // 10502 is 10000 lines that waited, two notes, and 500 lines read back. Waiting for an empty
    // queue alone would be too early, since reading back starts after it.
    ASSERT_TRUE(qmtest::runUntil([&] { return stream.pending() == 0 && model->consoleLines().size() >= 10502; }));
    qmtest::spin(std::chrono::milliseconds(30));
    ASSERT_EQ(c.m.databases().size(), 1u);
    const auto& lines = model->consoleLines();
    ASSERT_EQ(lines.size(), 10502u);
    EXPECT_EQ(lines[9999], "line 9999");
    EXPECT_EQ(lines[10000],
              "[Quillmere] 50000 console lines skipped here: they came faster than the window could show them.");
    // Of the 40000 lines in this gap 500 were read back, so 39500 remain missing. The requests
    // cannot be recovered from the lines and stay at 1000.
    EXPECT_EQ(lines[10001], "[Quillmere] 39500 console lines and 1000 logged requests skipped here: they came faster "
                            "than the window could show them.");
    EXPECT_EQ(lines[10002], "late 39500");
    EXPECT_EQ(lines.back(), "late 39999");
    // Asked once although there are two gaps: the first is not filled.
    EXPECT_EQ(asked, std::vector<std::int64_t>{500});
    // Lines put into a gap change the console in its middle, which a view that only appends would
    // miss; the signal tells it once.
    EXPECT_EQ(rewritten.count(), 1);
    EXPECT_EQ(model->missingLines(), 0u);
    EXPECT_TRUE(model->requestLog().empty());

    // Once caught up, lines come through again.
    c.push(QMEvent::logLine(server, "after"));
    EXPECT_EQ(model->consoleLines().back(), "after");
    EXPECT_EQ(QMServerViewModel::skippedOutputLine(0, 1),
              "[Quillmere] 1 logged request skipped here: they came faster than the window could show them.");
}

TEST(QMAppViewModelBridgeTests, ABacklogOfEventsLeavesTheWindowTurnsBetweenBatches) {
    Connected c;
    auto [a, model] = c.listed("A");
    ASSERT_TRUE(model);
    for (int i = 0; i < 5000; ++i) c.backend->stream->yield(QMEvent::logLine(QMServiceRef::server(a.id), "line"));
    // A timer of the window, due at every turn of its event loop.
    std::size_t appliedAtFirstTurn = SIZE_MAX;
    QTimer turn;
    // An interval of zero makes Qt fire the timer whenever the event loop comes round, so it
    // measures the first moment the window gets a turn.
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] {
        if (appliedAtFirstTurn == SIZE_MAX) appliedAtFirstTurn = model->consoleLines().size();
    });
    turn.start();
    ASSERT_TRUE(qmtest::runUntil([&] { return model->consoleLines().size() == 5000; }));
    // Had the model applied the whole backlog in one go, the timer's first look would already find
    // 5000 lines.
    EXPECT_LT(appliedAtFirstTurn, 5000u);
}

TEST(QMAppViewModelBridgeTests, TheEndOfTheEventsIsOneLossUnlessTheStateLetGo) {
    Connected c;
    auto a = qmtest::project("A", 8080, c.folder("A"));
    c.push(QMEvent::projectsChanged({a}));
    c.push(QMEvent::serverChanged(qmtest::server(a, QMServerStatus::running)));
    c.push(QMEvent::databasesChanged({qmtest::database("db", QMDatabaseType::mysql, QMDatabaseStatus::running)}));
    // The stream ends without the model having asked for it, which it takes as the loss of the
    // owner.
    c.backend->stream->finish();
    ASSERT_TRUE(qmtest::runUntil([&] { return c.lost > 0; }));
    // Gives a second report of the same loss time to arrive, so that the count of one means
    // something.
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(c.lost, 1);
    EXPECT_FALSE(c.m.daemon());
    EXPECT_TRUE(c.m.daemonServers().empty());
    // The records stay listed, but what ran under the lost owner is no longer known to run, so
    // databases, servers and DNS all read as stopped.
    EXPECT_EQ(c.m.databases()[0].status, QMDatabaseStatus::stopped);
    EXPECT_EQ(c.m.existingServerViewModel(a.id)->status(), QMServerStatus::stopped);
    EXPECT_FALSE(c.m.dnsRunning());

    Connected d;
    // Letting go comes first here, so the end of the stream that follows is expected and reports
    // no loss.
    d.m.disconnectFromDaemon();
    d.backend->stream->finish();
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(d.lost, 0);
}

TEST(QMAppViewModelBridgeTests, BatchActionsActOnlyOnEligibleServers) {
    Connected c;
    const QMServerStatus statuses[] = {QMServerStatus::stopped, QMServerStatus::starting, QMServerStatus::building,
                                       QMServerStatus::running, QMServerStatus::stopping, QMServerStatus::error};
    // Project Pi gets the status at index i, so the names collected below tell which statuses an
    // action accepts.
    std::vector<QMProject> projects;
    for (int i = 0; i < 6; ++i) projects.push_back(qmtest::project("P" + std::to_string(i), 8080 + i, c.folder("P" + std::to_string(i))));
    c.push(QMEvent::projectsChanged(projects));
    for (int i = 0; i < 6; ++i) c.push(QMEvent::serverChanged(qmtest::server(projects[i], statuses[i])));
    auto names = [&](Action action) {
        std::string list;
        // The filter keeps the order of the list it is given, so the joined names check both the
        // choice and the order.
        for (const auto& p : c.m.projects(projects, action)) list += p.name;
        return list;
    };
    EXPECT_EQ(names(Action::start), "P0P5");      // stopped, error
    EXPECT_EQ(names(Action::stop), "P1P2P3");     // starting, building, running
    EXPECT_EQ(names(Action::restart), "P2P3");    // building, running

    // The whole list is handed over; perform does the filtering itself and sends a stop for P1, P2
    // and P3 only.
    c.m.perform(Action::stop, projects);
    qmtest::spin(std::chrono::milliseconds(50));
    auto stops = c.backend->sentOf<QMDaemonCommand::StopServer>();
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[0].projectID, projects[1].id);
}

TEST(QMAppViewModelBridgeTests, ProjectCommandsFollowTheModeRules) {
    Connected c;
    auto a = qmtest::project("A", 8080, c.folder("A"));
    auto b = qmtest::project("B", 8081, c.folder("B"));
    // The target port 9999 differs from the project's 8080 on purpose, so that the correction made
    // by the update can be seen.
    a.domain = QMDomain{QMUUID::random(), "a.test", 9999, false};
    c.push(QMEvent::projectsChanged({a, b}));

    // An update points the domain at the project's port and keeps name and folder.
    auto edited = a;
    edited.name = "renamed here";
    // The changed name is not sent: the command carries "A", since a name changes through
    // renameProject.
    c.m.updateProject(edited);
    qmtest::spin(std::chrono::milliseconds(30));
    auto updates = c.backend->sentOf<QMDaemonCommand::UpdateProject>();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]._0.domain->targetPort, 8080);
    EXPECT_EQ(updates[0]._0.name, "A");

    // Removing the selected project moves the selection; the record waits for the daemon.
    c.m.setSelectedProjectID(a.id);
    // The selection moves to B at once, but A stays in the list until the owner reports a list
    // without it, which the fake backend never does here.
    c.m.removeProject(a, true, false);
    qmtest::spin(std::chrono::milliseconds(30));
    EXPECT_EQ(c.m.selectedProjectID(), b.id);
    EXPECT_EQ(c.m.projects().size(), 2u);
    ASSERT_EQ(c.backend->sentOf<QMDaemonCommand::RemoveProject>().size(), 1u);

    // A refused rename leaves the record as it was, and the error reaches the caller.
    c.backend->answer = [](const QMDaemonCommand&) {
        return QMDaemonResult::failure(QMDaemonError::operationFailed("no"));
    };
    // The new name is trimmed before it is sent, "  C\t" becoming "C". The refusal is thrown
    // through the coroutine to the caller.
    EXPECT_THROW(qmtest::runOnGui(c.m.renameProject(b, "  C\t")), QMDaemonError);
    EXPECT_EQ(c.backend->sentOf<QMDaemonCommand::RenameProject>().at(0).newName, "C");
    EXPECT_EQ(c.m.projects()[1].name, "B");
    // "a" collides with the listed "A". The backend still refuses everything with a QMDaemonError,
    // so the other type of exception shows that this is decided before anything is sent.
    EXPECT_THROW(qmtest::runOnGui(c.m.renameProject(b, "a")), QMProjectError);  // names compare without case
    // Trimmed, the name is empty and the call returns without a command; sent, it would be refused
    // and throw.
    qmtest::runOnGui(c.m.renameProject(b, " \t"));  // nothing to do
}

TEST(QMAppViewModelBridgeTests, DatabaseCommandsChangeTheListAtOnce) {
    Connected c;
    auto one = qmtest::database("one", QMDatabaseType::postgresql);
    auto two = qmtest::database("two", QMDatabaseType::postgresql);
    c.push(QMEvent::databasesChanged({one, two}));
    // The fake backend reports no new list, so the shorter one below is the model's own doing,
    // ahead of any event.
    c.m.removeDatabase(one);
    EXPECT_EQ(c.m.databases().size(), 1u);
    auto unknown = qmtest::database("ghost", QMDatabaseType::mysql);
    // The command goes out, but the unknown database is not added to the list, which stays at one.
    c.m.updateDatabase(unknown);
    // An empty list sends no command at all.
    c.m.forgetDatabases({});
    qmtest::spin(std::chrono::milliseconds(30));
    EXPECT_EQ(c.backend->sentOf<QMDaemonCommand::RemoveDatabase>().size(), 1u);
    EXPECT_EQ(c.backend->sentOf<QMDaemonCommand::UpdateDatabase>().size(), 1u);  // sent even when unknown here
    EXPECT_TRUE(c.backend->sentOf<QMDaemonCommand::ForgetDatabases>().empty());
    EXPECT_EQ(c.m.databases().size(), 1u);
}

TEST(QMAppViewModelBridgeTests, BuildFolderCleansOneAtATimeAndSweepsReportSkips) {
    Connected c;
    auto a = qmtest::project("A", 8080, c.folder("A"));
    auto b = qmtest::project("B", 8081, c.folder("B"));
    c.push(QMEvent::projectsChanged({a, b}));
    // Refuses B with a reason and reports 100 freed bytes for the rest.
    c.backend->answer = [&](const QMDaemonCommand& command) {
        auto* clean = std::get_if<QMDaemonCommand::CleanBuildFolder>(&command.value);
        if (clean && clean->projectID == b.id)
            return QMDaemonResult::failure(
                QMDaemonError::operationFailed("The server is running. Stop it before cleaning its build folder."));
        return QMDaemonResult::buildFolderCleaned(100);
    };
    // The signal is given for each project as its turn comes and once more when the progress is
    // cleared, hence three.
    QSignalSpy progress(&c.m, &QMAppViewModel::buildFolderSweepProgressChanged);
    // B's refusal does not end the sweep or throw: it becomes an entry in the report with the
    // owner's words as the reason, and the totals count A alone.
    auto report = qmtest::runOnGui(c.m.cleanBuildFolders({a, b}, QMBuildFolder::Depth::clean, false));
    EXPECT_EQ(report.cleaned, 1);
    EXPECT_EQ(report.freedBytes, 100);
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].name, "B");
    EXPECT_EQ(report.skipped[0].reason, "The server is running. Stop it before cleaning its build folder.");
    EXPECT_EQ(progress.count(), 3);  // A, B, none
    EXPECT_FALSE(c.m.buildFolderSweepProgress());
    EXPECT_TRUE(c.m.cleaningBuildFolderIDs().empty());
    // The usage table has an entry for A after the sweep has cleaned it.
    EXPECT_EQ(c.m.buildFolderUsage().count(a.id), 1u);

    // An answer of the wrong kind is an error.
    c.backend->answer = [](const QMDaemonCommand&) { return QMDaemonResult::ok(); };
    // A plain ok carries no freed size, so it cannot pass for a cleaned folder and is thrown as an
    // error.
    EXPECT_THROW(qmtest::runOnGui(c.m.cleanBuildFolder(a, QMBuildFolder::Depth::reset, false)), QMDaemonError);

    // An observer cleans nothing.
    qmtest::AppStateFixture f;
    // This state has no backend connected, so the message expected below can come only from the
    // state's own check.
    f.model->setOwnsConfiguration(false);
    try {
        qmtest::runOnGui(f.model->cleanBuildFolder(a, QMBuildFolder::Depth::clean, false));
        // Reached only when nothing was thrown, which is a failure here. An exception of another
        // type would pass the handler and fail the test as well.
        ADD_FAILURE();
    } catch (const QMBuildFolderCleanError& error) {
        EXPECT_STREQ(error.what(), "Another copy of Quillmere is running this project\u2019s services. Clean it from there.");
    }
}

TEST(QMAppViewModelBridgeTests, UpdateAllGoesThroughTheUpdatableProjectsInTurn) {
    Connected c;
    std::vector<QMProject> projects;
    // The list grows as the loop runs, so the ports become 8080 to 8083.
    for (auto name : {"A", "B", "C", "D"}) projects.push_back(qmtest::project(name, 8080 + static_cast<int>(projects.size()), c.folder(name)));
    c.push(QMEvent::projectsChanged(projects));
    c.push(QMEvent::serverChanged(qmtest::server(projects[3], QMServerStatus::building)));
    QMUpdateCheck withUpdates;
    // An empty update entry is enough: having an entry is what counts, not what it says.
    withUpdates.updates.push_back(QMAvailableUpdate{});
    // A failed check without updates gives no reason to update, so C is in neither of the two
    // lists.
    QMUpdateCheck failedWithout;
    failedWithout.failure = "offline";
    c.push(QMEvent::updateChecksChanged({{projects[0].id, withUpdates},
                                         {projects[1].id, withUpdates},
                                         {projects[2].id, failedWithout},
                                         {projects[3].id, withUpdates}}));
    // A, B and D have updates; a building server does not hide them but keeps D out of the
    // updatable ones.
    EXPECT_EQ(c.m.projectsWithUpdates().size(), 3u);
    EXPECT_EQ(c.m.projectsUpdatable().size(), 2u);  // D is building

    std::vector<std::string> updated;
    // C and D get the recording updater too, so that a wrong choice would show up in the list
    // instead of running a real update.
    for (const auto& p : projects)
        c.m.serverViewModel(p)->packageUpdater = [&updated](QMProject p, QMAppViewModel*) -> qm::async<void> {
            updated.push_back(p.name);
            co_return;
        };
    // The progress is read while the signal is being handled, so each step is caught as it was;
    // afterwards only the cleared value could be seen.
    std::vector<std::optional<QMSweepProgress>> seen;
    QObject::connect(&c.m, &QMAppViewModel::bulkUpdateProgressChanged, [&] { seen.push_back(c.m.bulkUpdateProgress()); });
    qmtest::runOnGui(c.m.updateAllProjects());
    EXPECT_EQ(updated, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(seen.size(), 3u);
    // The first number counts the projects already done, so the first of two reads 0 of 2 and the
    // second 1 of 2; the last signal carries no progress.
    EXPECT_EQ(seen[0], (QMSweepProgress{0, 2, "A"}));
    EXPECT_EQ(seen[1], (QMSweepProgress{1, 2, "B"}));
    EXPECT_FALSE(seen[2]);
    EXPECT_FALSE(c.m.isUpdatingAllProjects());
    EXPECT_FALSE(c.m.bulkUpdateStartedAt());
}

TEST(QMAppViewModelBridgeTests, ProxyConflictMessageNamesTheBusyPorts) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    EXPECT_FALSE(m.proxyConflictMessage());
    // A port the process may not open is not held by another app, so it makes no conflict.
    m.setHttpPortStatus(QMPortAvailability::permissionDenied());
    EXPECT_FALSE(m.proxyConflictMessage());
    EXPECT_FALSE(m.hasProxyPortConflict());
    // One busy port is named alone; with the HTTP port busy as well the message joins both, HTTP
    // first.
    m.setHttpsPortStatus(QMPortAvailability::inUse());
    EXPECT_EQ(m.proxyConflictMessage(),
              "Another app is using the proxy port(s) 7443. Free them so Quillmere can route .test domains.");
    m.setHttpPortStatus(QMPortAvailability::inUse());
    EXPECT_EQ(m.proxyConflictMessage(),
              "Another app is using the proxy port(s) 7080 and 7443. Free them so Quillmere can route .test domains.");

    // An owner whose proxy moved names its ports in its network status.
    auto backend = std::make_shared<QMFakeBackend>(QMAppBackend::Form::daemon);
    // These ports differ from 7080 and 7443, so the message below can get them only from the
    // owner's status.
    backend->status.network.httpPortStatus = QMPortAvailability::inUse();
    backend->status.network.httpsPortStatus = QMPortAvailability::inUse();
    backend->status.network.proxyHTTPPort = 18080;
    backend->status.network.proxyTLSPort = 18443;
    qmtest::runOnGui(m.connectToDaemon(backend));
    EXPECT_EQ(m.proxyHTTPPort(), 18080);
    EXPECT_EQ(m.proxyTLSPort(), 18443);
    EXPECT_EQ(m.proxyConflictMessage(),
              "Another app is using the proxy port(s) 18080 and 18443. Free them so Quillmere can route .test domains.");
}

TEST(QMAppViewModelBridgeTests, AProcessThatNoLongerHoldsAProxyPortIsNotSignalled) {
    // A process the conflict list once named, which holds no proxy port now
    // (its pid may even belong to another program): it is left alone.
    pid_t pid = 0;
    // Half a minute outlasts the test, and the process still ends by itself if the test stops
    // before it is killed.
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    // posix_spawn returns the error number itself instead of setting errno, so zero means the
    // process was started.
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    QMKitThread kit;
    qmtest::AppStateFixture f;
    f.model->setKitExecutor(kit.executor());
    qmtest::runOnGui(f.model->stopConflictingProcess({pid, "sleep", false}));
    // The caller is told that the process still runs, the same message as after a stop that had no
    // effect.
    EXPECT_EQ(f.model->stopProcessMessage(),
              "sleep (PID " + std::to_string(pid) +
                  ") is still running \u2014 it didn't respond to a graceful stop. Stop it manually, then Retry.");
    // The mark of a stop in progress is cleared also when nothing was signalled.
    EXPECT_FALSE(f.model->stoppingPID());
    // With WNOHANG, waitpid returns 0 while the child is alive and its pid once it has ended, so a
    // signal that killed it would show here.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The thread is stopped while the state that was given its executor still exists.
    kit.stop();
}

TEST(QMAppViewModelBridgeTests, EnvironmentImportAndStrayLinesWorkOnTheEnvFile) {
    qmtest::AppStateFixture f;
    auto& m = *f.model;
    auto folder = f.state / "app";
    std::filesystem::create_directories(folder);
    // Covers four kinds of line: a key the project has, a new key, the same key again, and a line
    // without a key.
    qmtest::writeFile(folder / ".env", "PORT=8080\nEXTRA=1\nEXTRA=2\n=stray\n");
    auto p = qmtest::project("app", 8080, folder);
    p.environmentVariables.push_back(QMEnvironmentVariable{QMUUID::random(), "PORT", "8080", std::nullopt, true});
    m.setProjects({p});
    // Both EXTRA lines are taken over and PORT is left out, as the project has it: one variable
    // plus two makes three, in the order of the file.
    EXPECT_EQ(m.importEnvironment(p), 2);
    ASSERT_EQ(m.projects()[0].environmentVariables.size(), 3u);
    EXPECT_EQ(m.projects()[0].environmentVariables[2].value, "2");
    // The current record is passed here, not p, which is a copy from before the import. With EXTRA
    // now known there is nothing left to add.
    EXPECT_EQ(m.importEnvironment(m.projects()[0]), 0);

    // Just the line without a key counts as stray; the repeated EXTRA does not.
    EXPECT_EQ(m.strayEnvironmentLineCount(m.projects()[0]), 1);
    EXPECT_EQ(m.removeStrayEnvironmentLines(m.projects()[0]), 1);
    EXPECT_EQ(qmtest::readFile(folder / ".env").find("=stray"), std::string::npos);
    EXPECT_EQ(m.strayEnvironmentLineCount(m.projects()[0]), 0);
}

// With no owner of the services to send them to (they could not start in
// this process), the window writes .env itself: a write that fails is shown,
// never counted as done, and the record keeps what the file holds, saved so.
TEST(QMAppViewModelBridgeTests, TheWindowsOwnEnvWritesThatFailAreShownAndTheRecordKeepsWhatTheFileHolds) {
    // One comment line of 6003 bytes. It takes the file past the limit of 4096 set below, so
    // rewriting it fails, and it adds neither a variable nor a stray line.
    const std::string tail = "# " + std::string(6000, 'x') + "\n";
    // Reads the saved state back from disk, so a record that is right in memory but saved wrongly
    // is noticed.
    const auto savedProject = [](qmtest::AppStateFixture& f) { return f.persistence->load().projects.at(0); };
    // Gives the first value of the key, or nothing when the key is absent, so an absent variable
    // differs from an empty one.
    const auto value = [](const QMProject& p, const std::string& key) -> std::optional<std::string> {
        for (const auto& v : p.environmentVariables)
            if (v.key == key) return v.value;
        return std::nullopt;
    };

    {
        SCOPED_TRACE("a change of the project's variables");
        qmtest::AppStateFixture f;
        auto& m = *f.model;
        const auto folder = f.state / "app";
        // A file cannot be written over a folder, so the write fails whatever the permissions are.
        std::filesystem::create_directories(folder / ".env");  // a folder where .env should be
        auto p = qmtest::project("app", 8080, folder);
        p.environmentVariables = QMEnvironmentVariable::parse("A=1\n");
        m.setProjects({p});
        // Variable and port change in one call, which shows that the failed write takes back the
        // variable alone.
        auto changed = p;
        changed.environmentVariables[0].value = "2";
        changed.port = 8090;
        // Nothing is thrown here; the failure is kept in the state for the window to show, and its
        // message names the path of the file.
        m.updateProject(changed);
        ASSERT_TRUE(m.projectOperationFailure());
        EXPECT_NE(m.projectOperationFailure()->message.find((folder / ".env").string()), std::string::npos)
            << m.projectOperationFailure()->message;
        EXPECT_EQ(value(m.projects()[0], "A"), "1");
        EXPECT_EQ(m.projects()[0].port, 8090);  // the rest of the change stays
        // The saved record has to go back to "1" too, or the next start would show a value that
        // .env does not hold.
        EXPECT_EQ(value(savedProject(f), "A"), "1");
    }
    {
        SCOPED_TRACE("leftover lines removed");
        qmtest::AppStateFixture f;
        auto& m = *f.model;
        const auto folder = f.state / "app";
        const std::string env = "A=1\n=stray\n" + tail;
        qmtest::writeFile(folder / ".env", env);
        auto p = qmtest::project("app", 8080, folder);
        p.environmentVariables = QMEnvironmentVariable::parse("A=1\n");
        m.setProjects({p});
        {
            // The file is written before the limit applies, and the limit ends with this block, so
            // the checks after it work normally.
            FileSizeLimit full(4096);
            // Unlike updateProject, this call throws, so a caller never gets a count of lines that
            // were not removed.
            EXPECT_THROW(m.removeStrayEnvironmentLines(m.projects()[0]), std::exception);
        }
        // The old content is still there in full: a write that stops at the limit must not leave a
        // shortened file.
        EXPECT_EQ(qmtest::readFile(folder / ".env"), env);
        EXPECT_EQ(m.strayEnvironmentLineCount(m.projects()[0]), 1);
    }
    {
        SCOPED_TRACE("a taken PORT moved when a folder is added");
        qmtest::AppStateFixture f;
        auto& m = *f.model;
        const auto folder = f.state / "added";
        // A copy is used because adding the project may write to its .env, and the fixture has to
        // stay as it is.
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        const std::string env = "PORT=8080\n" + tail;
        qmtest::writeFile(folder / ".env", env);
        // The first project holds port 8080, so the PORT=8080 of the added folder is taken and has
        // to move.
        m.setProjects({qmtest::project("first", 8080, f.state / "first")});
        {
            FileSizeLimit full(4096);
            // A failed write does not keep the folder from being added: the list has two projects,
            // and the failure is shown beside it.
            m.addProject(folder);
        }
        ASSERT_EQ(m.projects().size(), 2u);
        EXPECT_EQ(qmtest::readFile(folder / ".env"), env);
        // The record's port has moved off 8080 although the file could not follow; its PORT
        // variable still reads 8080, as .env does.
        EXPECT_NE(m.projects()[1].port, 8080);
        EXPECT_EQ(value(m.projects()[1], "PORT"), "8080");
        ASSERT_TRUE(m.projectOperationFailure());
        EXPECT_NE(m.projectOperationFailure()->title.find("PORT"), std::string::npos);
        const auto saved = f.persistence->load().projects;
        ASSERT_EQ(saved.size(), 2u);
        // Saved the same way, so after a restart the variable and the file still agree.
        EXPECT_EQ(value(saved[1], "PORT"), "8080");
    }
}
