/*
 * Pins down, by a table of host names, which ones count as this machine.
 */
#include "Services/Mail/QMLocalHost.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(QMLocalHost, NamesThatDenoteThisMachine) {
    // Case is ignored, and a suffix counts only as a whole last label: "app.test" matches,
    // "contest" and "mytest" do not. A trailing dot or brackets also prevent a match.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true},      {"LOCALHOST", true},       {"127.0.0.1", true},   {"::1", true},
        {"test", true},           {"app.test", true},        {"My.App.TEST", true}, {"api.localhost", true},
        {"127.0.0.2", false},     {"0.0.0.0", false},        {"localhost.", false}, {"app.test.", false},
        {"[::1]", false},         {"example.com", false},    {"", false},           {"contest", false},
        {"mytest", false},        {"localhost.example", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(QMLocalHost::isThisMachine(host), expected) << host;
}
