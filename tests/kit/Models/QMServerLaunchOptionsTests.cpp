/*
 * Pins how launch options become the argument list for a toolchain run, and how a typed line of
 * extra arguments is split into words and joined back into text. Table cases go through
 * arguments() or parseArguments() and whole lists are compared, so order counts as much as
 * content. argumentsText() is then fed to parseArguments(), which gives back the same list for
 * plain words and words with spaces, but not for every list.
 */
#include "Models/QMServerLaunchOptions.hpp"

#include <gtest/gtest.h>

using Options = QMServerLaunchOptions;
using Args = std::vector<std::string>;

TEST(QMServerLaunchOptions, ArgumentsForTheToolchain) {
    struct Case {
        const char* name;
        Options options;
        Args expected;
    };
    // Position matters: -c release stands between run and the product name, --env follows the
    // port, and extras close the list. Blank text counts as absent for both environment and
    // extras, but only the environment is trimmed: "\tprod " becomes "prod" while " --x" keeps its
    // space.
    const Case cases[] = {
        {"debug with environment and extras",
         {Options::BuildConfiguration::debug, "staging", {"--log", "debug"}},
         {"run", "App", "serve", "--hostname", "0.0.0.0", "--port", "8080", "--env", "staging", "--log", "debug"}},
        {"release adds -c release after run",
         {Options::BuildConfiguration::release, std::nullopt, {}},
         {"run", "-c", "release", "App", "serve", "--hostname", "0.0.0.0", "--port", "8080"}},
        {"blank environment left out, environment trimmed",
         {Options::BuildConfiguration::debug, "   ", {}},
         {"run", "App", "serve", "--hostname", "0.0.0.0", "--port", "8080"}},
        {"trimmed environment name",
         {Options::BuildConfiguration::debug, "\tprod ", {}},
         {"run", "App", "serve", "--hostname", "0.0.0.0", "--port", "8080", "--env", "prod"}},
        {"blank extras dropped, others kept untrimmed",
         {Options::BuildConfiguration::debug, std::nullopt, {" ", "", " --x", "\t"}},
         {"run", "App", "serve", "--hostname", "0.0.0.0", "--port", "8080", " --x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.options.arguments("App", 8080), c.expected) << c.name;
}

TEST(QMServerLaunchOptions, ParseArguments) {
    struct Case {
        std::string line;
        Args expected;
    };
    // Quotes group characters without ending a word, so a"b c"d is the single word ab cd. An empty
    // pair of quotes yields no word, an unclosed quote runs to the end of the line with its spaces
    // intact, and a backslash is an ordinary character.
    const Case cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"--name \"My App\" --flag", {"--name", "My App", "--flag"}},
        {"a\"b c\"d", {"ab cd"}},
        {"--x '' --y", {"--x", "--y"}},
        {"'say \"hi\"' \"it's\"", {"say \"hi\"", "it's"}},
        {"--title \"unterminated  rest", {"--title", "unterminated  rest"}},
        {"C:\\path", {"C:\\path"}},
        {"a\r\nb\u00A0c\u2028d", {"a", "b", "c", "d"}},  // any Unicode white space separates
        {"caf\u00E9  na\u00EFve", {"caf\u00E9", "na\u00EFve"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Options::parseArguments(c.line), c.expected) << c.line;
}

TEST(QMServerLaunchOptions, ArgumentsTextReadsBackWhenItCan) {
    Options o;
    o.extraArguments = {"My App", "--v"};
    EXPECT_EQ(o.argumentsText(), "\"My App\" --v");
    EXPECT_EQ(Options::parseArguments(o.argumentsText()), o.extraArguments);

    // Nothing is escaped, so quotes and tabs do not survive the trip.
    for (Args lossy : {Args{"say \"hi\" now"}, Args{"a\tb"}}) {
        o.extraArguments = lossy;
        EXPECT_NE(Options::parseArguments(o.argumentsText()), lossy);
    }
}

TEST(QMServerLaunchOptions, DefaultsAndLabels) {
    EXPECT_TRUE(Options::defaultOptions().isDefault());
    // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
    // commas into several macro arguments.
    EXPECT_FALSE((Options{Options::BuildConfiguration::debug, "", {}}.isDefault()));  // empty is not absent
    EXPECT_FALSE((Options{Options::BuildConfiguration::release, std::nullopt, {}}.isDefault()));
    EXPECT_EQ(Options::label(Options::BuildConfiguration::debug), "Debug");
    EXPECT_EQ(Options::detail(Options::BuildConfiguration::release),
              "Optimised, and much slower to build \u2014 for measuring real performance.");
}
