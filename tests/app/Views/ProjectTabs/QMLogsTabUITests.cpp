// The Logs tab under a busy server: it takes only what arrived since it last
// looked, at most once a frame; entries the log drops leave the top of the
// list; a hidden tab does no work and catches up when it shows again.

#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/ProjectTabs/QMLogRow.hpp"
#include "Views/ProjectTabs/QMLogsTab.hpp"

#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QListView>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Counts what the list's model tells its view.
struct ListChanges {
    int resets = 0;
    int insertions = 0;
    int inserted = 0;
    int removed = 0;
    int removedElsewhere = 0;

    explicit ListChanges(QAbstractItemModel* rows) {
        QObject::connect(rows, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(rows, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
            ++insertions;
            inserted += last - first + 1;
        });
        QObject::connect(rows, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
            removed += last - first + 1;
            if (first != 0) ++removedElsewhere;
        });
    }
    int any() const { return resets + insertions + removed; }
    void clear() { *this = ListChanges(); }

private:
    ListChanges() = default;
};

void request(QMServerViewModel& server, int number) {
    server.ingestConsoleLine("[ INFO ] GET /items/" + std::to_string(number) + " [request-id: 1A2B]");
}

std::string path(QAbstractItemModel* rows, int row) {
    const auto text = rows->index(row, 0).data().toString();
    return text.section(QLatin1Char(' '), 1, 1).toStdString();
}

// Whether the list paints something in its top row, as the user sees it: a
// row that is drawn has at least its status capsule on the background.
bool topRowIsPainted(QListView* list) {
    const QImage shot = list->viewport()->grab().toImage();
    const int rowHeight = list->itemDelegate()->sizeHint(QStyleOptionViewItem(), {}).height();
    std::set<QRgb> colours;
    for (int y = 0; y < std::min(rowHeight, shot.height()); ++y)
        for (int x = 0; x < shot.width(); ++x) colours.insert(shot.pixel(x, y));
    return colours.size() > 1;
}

}  // namespace

TEST(QMLogsTabUITests, ABusyLogIsAppendedNotRebuiltAndAHiddenTabDoesNothing) {
    qmtest::AppStateFixture f;
    QMServerViewModel server(QMUUID::random(), 8080);
    QMLogsTab tab(qmtest::project("busy", 8080, f.state.path()), *f.model, server);
    tab.resize(800, 400);
    tab.show();
    auto* rows = tab.findChild<QListView*>("logList")->model();
    // Named for assistive technology.
    EXPECT_EQ(tab.findChild<QListView*>("logList")->accessibleName(), "Requests");
    EXPECT_EQ(tab.findChild<QWidget*>("logFilter")->accessibleName(), "Filter requests by path");
    ListChanges changes(rows);

    // A burst of requests reaches the list in one insertion, within a frame.
    for (int i = 0; i < 500; ++i) request(server, i);
    EXPECT_EQ(changes.any(), 0);
    ASSERT_TRUE(qmtest::runUntil([&] { return rows->rowCount() == 500; }, 5s));
    EXPECT_EQ(changes.insertions, 1);
    EXPECT_EQ(changes.resets, 0);
    EXPECT_EQ(tab.findChild<QLabel*>("logCount")->text(), "500 requests");

    // At the log's cap every new entry drops the oldest: the list removes
    // rows at the top and appends, and never lays out the whole list again.
    const int cap = static_cast<int>(QMServerViewModel::maxRequestLogEntries);
    for (int i = 500; i < cap + 300; ++i) {
        request(server, i);
        if (i % 1000 == 0) qmtest::spin(20ms);
    }
    ASSERT_TRUE(qmtest::runUntil([&] { return rows->rowCount() == cap && path(rows, cap - 1) == "/items/10299"; }, 5s));
    EXPECT_EQ(changes.resets, 0);
    EXPECT_EQ(changes.removed, 300);
    EXPECT_EQ(changes.removedElsewhere, 0);
    EXPECT_EQ(changes.inserted, cap + 300);
    EXPECT_EQ(path(rows, 0), "/items/300");

    // Hidden, the tab does nothing at all; shown, it catches up at once.
    tab.hide();
    changes.clear();
    for (int i = cap + 300; i < cap + 1300; ++i) request(server, i);
    qmtest::spin(100ms);
    EXPECT_EQ(changes.any(), 0);
    EXPECT_EQ(path(rows, cap - 1), "/items/10299");
    tab.show();
    EXPECT_EQ(rows->rowCount(), cap);
    EXPECT_EQ(path(rows, cap - 1), "/items/11299");
    EXPECT_EQ(path(rows, 0), "/items/1300");
    EXPECT_EQ(changes.resets, 0);

    // Filtering lists the log again, once; new entries then pass the filter.
    changes.clear();
    tab.setFilterPath("/items/1129");
    EXPECT_EQ(changes.resets, 1);
    EXPECT_EQ(rows->rowCount(), 10);  // /items/11290 to 11299
    request(server, 1129);
    request(server, 42);
    ASSERT_TRUE(qmtest::runUntil([&] { return rows->rowCount() == 11; }, 5s));
    EXPECT_EQ(tab.filteredLogs().back().path, "/items/1129");

    // Clearing empties the list by removing its rows.
    changes.clear();
    server.clearRequestLog();
    ASSERT_TRUE(qmtest::runUntil([&] { return rows->rowCount() == 0; }, 5s));
    EXPECT_EQ(changes.resets, 0);
    EXPECT_EQ(tab.findChild<QLabel*>("logCount")->text(), "0 requests");
}

// A flood that rolls the whole log over between two frames: until the next
// frame the list still shows every row it holds, each with its request, and
// the count never stands over an empty list.
TEST(QMLogsTabUITests, RowsKeepShowingTheirRequestsWhileAFloodRollsTheLogOver) {
    qmtest::AppStateFixture f;
    QMServerViewModel server(QMUUID::random(), 8080);
    QMLogsTab tab(qmtest::project("flooded", 8080, f.state.path()), *f.model, server);
    tab.resize(800, 400);
    tab.show();
    auto* rows = tab.findChild<QListView*>("logList")->model();
    const int cap = static_cast<int>(QMServerViewModel::maxRequestLogEntries);
    for (int i = 0; i < cap; ++i) request(server, i);
    ASSERT_TRUE(qmtest::runUntil([&] { return rows->rowCount() == cap; }, 5s));

    for (int i = cap; i < 2 * cap + 10; ++i) request(server, i);
    EXPECT_EQ(server.requestLog().front().path, "/items/" + std::to_string(cap + 10));
    ASSERT_EQ(rows->rowCount(), cap);
    EXPECT_EQ(tab.findChild<QLabel*>("logCount")->text(), QString::number(cap) + " requests");
    for (int row : {0, cap / 2, cap - 1}) {
        EXPECT_EQ(path(rows, row), "/items/" + std::to_string(row)) << row;
        EXPECT_NE(rows->index(row, 0).data(QMLogRow::entryRole).value<const void*>(), nullptr) << row;
    }
    ASSERT_TRUE(qmtest::runUntil([&] { return path(rows, 0) == "/items/" + std::to_string(cap + 10); }, 5s));
    EXPECT_EQ(path(rows, cap - 1), "/items/" + std::to_string(2 * cap + 9));
}

// A flood of proxied requests through the owner's events, in the batches it
// sends: on every turn of the window while it lasts, the list paints the rows
// it holds under the count that names them, and at its end it holds the
// newest of the log.
TEST(QMLogsTabUITests, AFloodThroughTheOwnersEventsKeepsTheRowsPaintedUnderTheirCount) {
    qmtest::AppStateFixture f;
    auto backend = std::make_shared<QMFakeBackend>();
    qmtest::runOnGui(f.model->connectToDaemon(backend));
    std::filesystem::create_directories(f.state / "flood");
    const auto project = qmtest::project("flood", 8080, f.state / "flood");
    backend->stream->yield(QMEvent::projectsChanged({project}));
    ASSERT_TRUE(qmtest::runUntil([&] { return f.model->existingServerViewModel(project.id) != nullptr; }));
    auto& server = *f.model->existingServerViewModel(project.id);
    QMLogsTab tab(project, *f.model, server);
    tab.resize(800, 400);
    tab.show();
    auto* list = tab.findChild<QListView*>("logList");
    auto* count = tab.findChild<QLabel*>("logCount");

    constexpr int batches = 24, perBatch = 1024, total = batches * perBatch;
    std::atomic<bool> sent = false;
    std::thread owner([&] {
        auto& stream = *backend->stream;
        for (int b = 0; b < batches; ++b) {
            // As the owner sends them: the next once the window took the last.
            while (stream.pending() > 0) std::this_thread::yield();
            std::vector<QMLogEntry> entries;
            for (int i = b * perBatch; i < (b + 1) * perBatch; ++i) {
                QMLogEntry e;
                e.id = QMUUID::random();
                e.projectID = project.id;
                e.path = "/r/" + std::to_string(i);
                e.statusCode = 200;
                e.source = QMLogSource::proxy;
                entries.push_back(std::move(e));
            }
            stream.yield(QMEvent::requestsLogged(std::move(entries)));
        }
        sent = true;
    });
    int turns = 0, blank = 0, miscounted = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!sent || server.requestLogEnd() < static_cast<std::uint64_t>(total)) &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const int rows = list->model()->rowCount();
        if (rows == 0) continue;
        ++turns;
        if (count->text() != QString::number(rows) + " requests") ++miscounted;
        if (!topRowIsPainted(list)) ++blank;
    }
    owner.join();
    ASSERT_EQ(server.requestLogEnd(), static_cast<std::uint64_t>(total));
    EXPECT_GT(turns, 0);
    EXPECT_EQ(blank, 0) << "of " << turns << " turns";
    EXPECT_EQ(miscounted, 0) << "of " << turns << " turns";
    auto* rows = list->model();
    const int cap = static_cast<int>(QMServerViewModel::maxRequestLogEntries);
    ASSERT_TRUE(qmtest::runUntil([&] { return rows->rowCount() == cap && path(rows, cap - 1) == "/r/" + std::to_string(total - 1); }));
    EXPECT_EQ(path(rows, 0), "/r/" + std::to_string(total - cap));
    EXPECT_TRUE(topRowIsPainted(list));
}
