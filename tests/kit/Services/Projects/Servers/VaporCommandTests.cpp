/*
 * Checks how the text a Vapor command prints is turned into routes, subcommands and failure
 * messages, and which environment a project hands to it. The parsers get whole captured outputs in
 * which good rows are mixed with near misses, so one comparison shows both what is kept and what
 * is dropped. Terminal colour codes must not change the result. No command is run.
 */
#include "Services/Projects/Servers/QMVaporCommand.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QMVaporCommand, ParsesTheRoutesTable) {
    const std::string table =
        "Building for debugging...\n"
        "+--------+----------------+-------------+\n"
        "| Method | Path           | Description |\n"
        "+--------+----------------+-------------+\n"
        "| GET    | /users/:id     | Shows a user |\n"
        "  | POST   | /login         |             |  \n"
        "| GET    | /files/**      |\n"
        "| M-SEARCH | /devices |\n"
        "| GET2 | /v2 | extra | cells |\n"
        "| get    | /lower         |\n"
        "|        | /no-method     |\n"
        "| Method | Path |\n"
        "+--------+----------------+\n"
        "| DELETE |  |\n"
        "not a row |\n";
    // Five rows survive. The lower-case method, the empty method, the repeated header, the row
    // without a path and the line that doesn't begin with a bar are dropped. An empty or absent
    // description becomes nullopt, and cells after the third are ignored, so GET2 keeps just
    // "extra".
    const std::vector<QMRoute> expected = {
        {"GET", "/users/:id", "Shows a user"}, {"POST", "/login", std::nullopt}, {"GET", "/files/**", std::nullopt},
        {"M-SEARCH", "/devices", std::nullopt}, {"GET2", "/v2", "extra"},
    };
    EXPECT_EQ(QMVaporCommand::parseRoutes(table), expected);

    // Here an escape code comes before the leading bar and others surround the method, so the row
    // is recognised only if the codes are removed before the cells are read.
    const std::string coloured = "\x1b[1m| \x1b[32mGET\x1b[0m | /users/:id | Shows a user |\x1b[0m\n";
    EXPECT_EQ(QMVaporCommand::parseRoutes(coloured), std::vector<QMRoute>{expected.front()});
    EXPECT_TRUE(QMVaporCommand::parseRoutes("").empty());
}

TEST(QMVaporCommand, RouteIdentityAndParameters) {
    const QMRoute user{"GET", "/users/:id", "Shows a user"};
    EXPECT_EQ(user.id(), "GET /users/:id");
    EXPECT_TRUE(user.isParameterized());
    EXPECT_FALSE((QMRoute{"POST", "/login", std::nullopt}).isParameterized());
    EXPECT_TRUE((QMRoute{"GET", "/files/*", std::nullopt}).isParameterized());
    EXPECT_TRUE((QMRoute{"GET", "/static/**", std::nullopt}).isParameterized());
    // A colon or star counts only at the start of a path segment: "a:b" and "c*" are plain text,
    // while ":id", "*" and "**" are parameters.
    EXPECT_FALSE((QMRoute{"GET", "/a:b/c*", std::nullopt}).isParameterized());
    EXPECT_FALSE((QMRoute{"GET", "/", std::nullopt}).isParameterized());
}

TEST(QMVaporCommand, ParsesTheHelpListing) {
    const std::string help =
        "Usage: App <command>\n"
        "\n"
        "Commands:\n"
        "       boot Boots the application's providers.\n"
        "    migrate   Prepare or revert your database migrations.  \n"
        "     routes\n"
        "   *serve Marked commands are skipped.\n"
        "  seed_db Fills the database.\n"
        "Commands:\n"
        "\n"
        "     later Not read after the empty line.\n";
    // The listing ends at the first empty line after its heading, so "later" is absent although a
    // second heading precedes it. A name without a description gets an empty string, and the name
    // with a star is skipped.
    const std::vector<QMVaporSubcommand> expected = {
        {"boot", "Boots the application's providers."},
        {"migrate", "Prepare or revert your database migrations."},
        {"routes", ""},
        {"seed_db", "Fills the database."},
    };
    EXPECT_EQ(QMVaporCommand::parseCommands(help), expected);
    // Without the heading nothing is read, even when an indented line looks like a command.
    EXPECT_TRUE(QMVaporCommand::parseCommands("Usage: App <command>\n  serve Begins serving.\n").empty());
    EXPECT_EQ(QMVaporCommand::parseCommands("\x1b[1mCommands:\x1b[0m\n  \x1b[32mserve\x1b[0m Begins serving.\n"),
              (std::vector<QMVaporSubcommand>{{"serve", "Begins serving."}}));
}

TEST(QMVaporCommand, FailureMessages) {
    QMSubprocess::Result result;
    result.status = 2;
    EXPECT_EQ(QMVaporCommand::failureMessage(result), "The command failed with status 2.");
    result.output = "Compiling App routes.swift\n/p/Sources/App/routes.swift:3:5: error: cannot find 'x' in scope\n \n";
    EXPECT_EQ(QMVaporCommand::failureMessage(result), "/p/Sources/App/routes.swift:3:5: error: cannot find 'x' in scope");
    // The fields pile up on one result to show which wins: a timeout beats a failed launch, which
    // beats the last meaningful output line, which beats the bare status. The status stays 2
    // throughout.
    result.launchFailed = true;
    EXPECT_EQ(QMVaporCommand::failureMessage(result), "Couldn't run swift for this project.");
    result.timedOut = true;
    EXPECT_EQ(QMVaporCommand::failureMessage(result), "The command took too long and was stopped.");
    EXPECT_EQ(QMVaporCommand::stripANSI("\x1b[32mOK\x1b[0m"), "OK");
}

TEST(QMVaporCommand, EnvironmentOfEnabledVariables) {
    QMProject project;
    auto variable = [](std::string key, std::string value, bool enabled) {
        QMEnvironmentVariable v;
        v.id = QMUUID::random();
        v.key = std::move(key);
        v.value = std::move(value);
        v.isEnabled = enabled;
        return v;
    };
    project.environmentVariables = {variable("A", "1", true), variable("B", "2", false), variable("", "3", true),
                                    variable("A", "4", true)};
    // B is disabled and the third entry has no key, so both are left out. A is listed twice and
    // the later value, 4, wins.
    EXPECT_EQ(QMVaporCommand::environment(project), (std::map<std::string, std::string>{{"A", "4"}}));
}

}  // namespace
