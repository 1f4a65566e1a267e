/*
 * Checks both ends of the request log: reading console lines into entries, and writing entries out
 * as plain text, CSV and a suggested file name. The parser test needs no set-up. The export tests
 * share a fixture that fixes the time zone to UTC, as times are printed in local time, and builds
 * entries with one fixed timestamp. Durations are held in seconds and shown in whole milliseconds,
 * and a status of 0 means that no response status is known.
 */
#include "Services/Projects/Servers/QMLogExport.hpp"
#include "Services/Projects/Servers/QMLogParser.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The duration is in seconds, so "(12.5ms)" is expected as 0.0125. A status or duration the line
// doesn't give is 0; for rejected lines only isRequest is looked at.
struct ParseCase {
    const char* line;
    bool isRequest;
    QMHTTPMethod method;
    const char* path;
    std::int64_t status;
    double duration;
};

TEST(QMLogParser, ReadsRequestLinesAndRejectsOthers) {
    const ParseCase cases[] = {
        {"[ NOTICE ] GET /users 200 (12.5ms)", true, QMHTTPMethod::get, "/users", 200, 0.0125},
        {"[ INFO ] POST /login?next=/a,b", true, QMHTTPMethod::post, "/login?next=/a,b", 0, 0},
        {"2025-01-02T03:04:05Z [INFO] DELETE /todos/7 404 (3ms) extra", true, QMHTTPMethod::delete_, "/todos/7", 404,
         0.003},
        {"[ INFO ] OPTIONS * 204", true, QMHTTPMethod::options, "*", 204, 0},
        {"[ INFO ] GET /slow (5ms)", true, QMHTTPMethod::get, "/slow", 0, 0.005},
        {"[ INFO ] GET /x 2000", true, QMHTTPMethod::get, "/x", 0, 0},  // four digits are no status
        {"GET /users 200 (1ms)", false, {}, "", 0, 0},                  // no bracketed level
        {"[ INFO ] get /users 200", false, {}, "", 0, 0},               // lower-case method
        {"[ INFO ] FETCH /users 200", false, {}, "", 0, 0},
        {"", false, {}, "", 0, 0},
    };
    const QMUUID project = QMUUID::random();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = QMLogParser().parse(c.line, project);
        // ASSERT ends the test on a mismatch, so the entry is not read below when a request line
        // was wrongly rejected.
        ASSERT_EQ(entry.has_value(), c.isRequest);
        if (!entry) continue;
        EXPECT_EQ(entry->method, c.method);
        EXPECT_EQ(entry->path, c.path);
        EXPECT_EQ(entry->statusCode, c.status);
        EXPECT_DOUBLE_EQ(entry->duration, c.duration);
        EXPECT_EQ(entry->projectID, project);
        EXPECT_EQ(entry->source, QMLogSource::console);
        EXPECT_FALSE(entry->requestHeaders || entry->responseSize || entry->errorMessage);
    }
}

class QMLogExportTest : public ::testing::Test {
protected:
    // The TZ variable is already set when this runs, since members are built before SetUp. tzset
    // makes the C library take it over.
    void SetUp() override { tzset(); }
    // A test may have switched to another zone in its own scope; once that has ended, the zone is
    // read again.
    void TearDown() override { tzset(); }

    // The defaults suit a proxied request without an error. Passing std::nullopt as the source
    // gives an entry whose origin is unknown.
    static QMLogEntry entry(QMHTTPMethod method, std::string path, std::int64_t status, double duration,
                            std::optional<QMLogSource> source = QMLogSource::proxy,
                            std::optional<std::string> error = std::nullopt) {
        QMLogEntry e;
        e.id = QMUUID::random();
        // 2025-01-02 03:04:05.678 UTC
        e.timestamp = qm::date::fromSecondsSince1970(1735787045.678);
        e.method = method;
        e.path = std::move(path);
        e.statusCode = status;
        e.duration = duration;
        e.source = source;
        e.errorMessage = std::move(error);
        return e;
    }

    qmtest::ScopedEnv timeZone_{"TZ", "UTC"};
};

TEST_F(QMLogExportTest, PlainTextColumns) {
    const std::vector<QMLogEntry> entries = {
        entry(QMHTTPMethod::get, "/users", 200, 1.2346),
        entry(QMHTTPMethod::options, "/", 204, 0.0004),
        entry(QMHTTPMethod::post, "/upload", 0, 0.5),
    };
    // 1.2346 s is 1234.6 ms and rounds to 1235, while 0.4 ms rounds to 0. Methods are cut or
    // padded to six characters, hence "OPTION". With status 0 the duration is shown as a dash too,
    // although it is 0.5 here. No newline follows the last entry.
    EXPECT_EQ(QMLogExport::plainText(entries),
              "2025-01-02 03:04:05.678  GET    /users  200  1235ms\n"
              "2025-01-02 03:04:05.678  OPTION /  204  0ms\n"
              "2025-01-02 03:04:05.678  POST   /upload  \u2014  \u2014");
    EXPECT_EQ(QMLogExport::plainText({}), "");
}

TEST_F(QMLogExportTest, CSVQuotesAndNeutralisesFormulas) {
    const std::vector<QMLogEntry> entries = {
        entry(QMHTTPMethod::get, "/search?tags=a,b", 200, 1.2346, QMLogSource::console),
        entry(QMHTTPMethod::options, "/say\"hi\"", 0, 0.5, std::nullopt, "line one\nline two"),
        entry(QMHTTPMethod::put, "/a\rb", 201, 0.0004, QMLogSource::proxy, "=HYPERLINK(\"http://x\")"),
        entry(QMHTTPMethod::get, "-1+2", 500, 0.001, QMLogSource::proxy, "@SUM(A1)"),
    };
    // Commas, quotation marks and line feeds cause quoting, with inner quotation marks doubled.
    // Cells starting with "=", "-" or "@" first get an apostrophe, so a spreadsheet takes them as
    // text. Status 0 leaves both the status and the duration empty, and the method is written in
    // full, unlike in plain text.
    EXPECT_EQ(QMLogExport::csv(entries),
              "Time,Method,Path,Status,Duration (ms),Source,Error\n"
              "2025-01-02 03:04:05.678,GET,\"/search?tags=a,b\",200,1235,console,\n"
              "2025-01-02 03:04:05.678,OPTIONS,\"/say\"\"hi\"\"\",,,,\"line one\nline two\"\n"
              "2025-01-02 03:04:05.678,PUT,/a\rb,201,0,proxy,\"'=HYPERLINK(\"\"http://x\"\")\"\n"
              "2025-01-02 03:04:05.678,GET,'-1+2,500,1,proxy,'@SUM(A1)");
    EXPECT_EQ(QMLogExport::csv({}), "Time,Method,Path,Status,Duration (ms),Source,Error");
}

TEST_F(QMLogExportTest, SuggestedFilenameUsesLocalTime) {
    const auto date = qm::date::fromSecondsSince1970(1735787045);  // 2025-01-02 03:04:05 UTC
    // "/" and ":" each become "-", as they can't be used freely in file names.
    EXPECT_EQ(QMLogExport::suggestedFilename("team/api:v2", date, "csv"), "team-api-v2-requests-2025-01-02-030405.csv");
    qmtest::ScopedEnv berlin("TZ", "Europe/Berlin");
    // Changing the variable alone may not reach the C library's zone data. Berlin is one hour
    // ahead of UTC in January, so 03:04:05 becomes 04:04:05.
    tzset();
    EXPECT_EQ(QMLogExport::suggestedFilename("web", date, "txt"), "web-requests-2025-01-02-040405.txt");
}

}  // namespace
