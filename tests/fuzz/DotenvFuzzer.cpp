// libFuzzer target over the .env reader, writer and merge.
//
// The input is .env text (its last bytes also choose how a list is changed).
// Beyond "no crash", it checks:
//   - every value read writes and reads back unchanged, by our reader and by
//     Vapor's, or is refused when no quoting reads alike for every reader;
//   - merging an unchanged list keeps the file byte for byte (a file without
//     a final line break gains one), and merging again changes nothing;
//   - a merge without a previous list leaves the file reading as the list,
//     and is a fixed point too;
//   - a merge of a changed list writes the touched keys' values, removes the
//     removed keys, keeps every other key's lines, and is then stable;
//   - every non-empty merge result ends in a line feed;
//   - a value over several lines is refused exactly where it would be
//     written anew, never where its lines stay as they are.

#include "Models/Env/QMEnvironmentVariable.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Var = QMEnvironmentVariable;
using List = std::vector<Var>;
using Occurrences = std::vector<std::pair<bool, std::string>>;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "dotenv fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) fail(what, detail);
}

std::map<std::string, Occurrences> byKey(const List& list) {
    std::map<std::string, Occurrences> out;
    for (const auto& v : list) out[v.key].emplace_back(v.isEnabled, v.value);
    return out;
}

void checkEndsInLineFeed(const std::string& merged) {
    check(merged.empty() || merged.back() == '\n', "merge result does not end in a line feed", merged);
}

// Whether a value holds a line terminator, which no .env line can hold.
bool holdsLineBreak(const std::string& value) {
    for (const std::string_view terminator : {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (value.find(terminator) != std::string::npos) return true;
    return false;
}

// Whether a value has no form that a shell sourcing the file and Vapor's
// reader both take as it is: a single quote rules out single quotes, and
// inside double quotes a shell reads a double quote, "$", "`" and the escapes
// "\\" and a final "\", and Vapor the escape "\n", otherwise than written.
bool hasNoCommonForm(const std::string& value) {
    if (value.find('\'') == std::string::npos) return false;
    if (value.find_first_of("\"$`") != std::string::npos) return true;
    return value.ends_with('\\') || value.find("\\\\") != std::string::npos ||
           value.find("\\n") != std::string::npos;
}

// The value Vapor's reader gives the app for the one line `KEY=...`: the
// rest of the line, with one pair of outer quotes taken away and "\n"
// inside double quotes made a line feed.
std::string vaporValue(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::string value = line.substr(line.find('=') + 1);
    if (value.size() < 2 || value.front() != value.back() || (value.front() != '"' && value.front() != '\''))
        return value;
    const bool doubled = value.front() == '"';
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; doubled && (i = value.find("\\n", i)) != std::string::npos; ++i)
        value.replace(i, 2, "\n");
    return value;
}

bool unwritable(const std::string& value) { return holdsLineBreak(value) || hasNoCommonForm(value); }

// Checks that a write refused a variable of `list` that holds a line break
// or has no quoting both readers share,
// or a change that would make `text` read otherwise, which only a double
// quote (a value over several lines) or a byte order mark that a line taken
// away brings to the front can.
void checkRefusal(const Var::WriteError& error, const List& list, const std::string& text = {}) {
    if (error.kind() == Var::WriteError::Kind::changesOtherLines) {
        check(text.find('"') != std::string::npos || text.find("\xEF\xBB\xBF") != std::string::npos,
              "a change to a file without a double quote or a byte order mark was refused", error.what());
        return;
    }
    if (error.kind() == Var::WriteError::Kind::noCommonForm) {
        bool found = false;
        for (const auto& v : list) found = found || (v.key == error.key() && hasNoCommonForm(v.value));
        check(found, "a write refused a value every quoting reads alike", error.what());
        return;
    }
    check(error.kind() == Var::WriteError::Kind::lineBreakInValue, "a write refused a key it read", error.what());
    bool found = false;
    for (const auto& v : list) found = found || (v.key == error.key() && holdsLineBreak(v.value));
    check(found, "a write refused a value without a line break", error.what());
}

void checkRoundTrips(const List& list) {
    for (const auto& v : list) {
        Var plain{v.id, v.key, v.value, std::nullopt, v.isEnabled};
        if (unwritable(v.value)) {
            try {
                Var::dotenvFileContents({plain});
                fail("a value no line can hold as it is was written anew", v.key + "=" + v.value);
            } catch (const Var::WriteError& error) {
                checkRefusal(error, {plain});
            }
            continue;
        }
        const auto written = Var::dotenvFileContents({plain});
        auto back = Var::parse(written);
        check(back.size() == 1 && back[0].key == v.key && back[0].value == v.value &&
                  back[0].isEnabled == v.isEnabled,
              "value does not read back unchanged", v.key + "=" + v.value);
        if (v.isEnabled)
            check(vaporValue(written) == v.value, "Vapor's reader does not read the value back unchanged",
                  written);
    }
}

void checkUnchangedList(const std::string& text, const List& list) {
    auto merged = Var::mergedDotenv(text, list, list);
    checkEndsInLineFeed(merged);
    if (!text.empty() && text.back() == '\n')
        check(merged == text, "unchanged list changed the file", merged);
    else if (!text.empty())
        check(merged.starts_with(text) && merged.size() <= text.size() + 2,
              "unchanged list changed more than the final line break", merged);
    auto again = Var::mergedDotenv(merged, Var::parse(merged), Var::parse(merged));
    check(again == merged, "merging an unchanged list is not a fixed point", again);
}

void checkWithoutPrevious(const std::string& text, const List& list) {
    std::string merged;
    try {
        merged = Var::mergedDotenv(text, list, std::nullopt);
    } catch (const Var::WriteError& error) {
        // Without a previous list every variable is written.
        checkRefusal(error, list, text);
        return;
    }
    checkEndsInLineFeed(merged);
    // Every entry of the list is a line of its own, a key listed twice
    // (appended twice by hand) as well: the file reads as the list.
    check(byKey(Var::parse(merged)) == byKey(list), "merge without a previous list lost or duplicated a key", merged);
    check(Var::mergedDotenv(merged, Var::parse(merged), std::nullopt) == merged,
          "merge without a previous list is not a fixed point", merged);
}

void checkChangedList(const std::string& text, const List& previous, std::uint32_t seed) {
    static const std::vector<std::string> values = {"", "plain", "a b", "say \"hi\" now", "'q'", "\"", "#",
                                                    "x # y", "\xC2\xA0", "tab\there", "\\\"", "=v"};
    std::minstd_rand rng(seed);
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

    // Each key's entries kept, changed or left out together.
    std::map<std::string, List> entries;
    std::vector<std::string> order;
    for (const auto& v : previous) {
        if (!entries.contains(v.key)) order.push_back(v.key);
        entries[v.key].push_back(v);
    }
    List current;
    std::set<std::string> removed;
    for (const auto& key : order) {
        List list = entries.at(key);
        switch (pick(6)) {
            case 0: break;
            case 1: list = {list.back()}; list[0].value = values[pick(values.size())]; break;
            case 2: for (auto& v : list) v.isEnabled = !v.isEnabled; break;
            case 3: list.back().comment = pick(2) ? std::optional<std::string>("fuzz note") : std::nullopt; break;
            case 4: list = {list.back()}; break;
            case 5: removed.insert(key); continue;
        }
        current.insert(current.end(), list.begin(), list.end());
    }
    if (!entries.contains("FUZZ_NEW") && pick(2))
        current.push_back(Var{QMUUID(), "FUZZ_NEW", values[pick(values.size())], "new one", pick(2) == 0});

    std::string merged;
    try {
        merged = Var::mergedDotenv(text, current, previous);
    } catch (const Var::WriteError& error) {
        // Only a key the change touched is refused; a change that would make
        // the file read otherwise names a key whose value, comment or
        // presence it changed.
        checkRefusal(error, current, text);
        bool changed = Var::touchedKeys(previous, current).contains(error.key());
        // A comment that changed rewrites its key's line, and so may a key
        // taken away.
        if (error.kind() == Var::WriteError::Kind::changesOtherLines ||
            error.kind() == Var::WriteError::Kind::noCommonForm) {
            changed = changed || removed.contains(error.key());
            for (const auto& v : current) changed = changed || (v.key == error.key() && v.comment);
            for (const auto& v : previous) changed = changed || (v.key == error.key() && v.comment);
        }
        check(changed, "a write refused an untouched key", error.what());
        return;
    }
    checkEndsInLineFeed(merged);

    const auto touched = Var::touchedKeys(previous, current);
    const auto before = byKey(previous);
    const auto after = byKey(Var::parse(merged));
    const auto listed = byKey(current);
    for (const auto& v : current) {
        auto it = after.find(v.key);
        if (touched.contains(v.key)) {
            // The file still read as the list did, so the key's lines are
            // the list's entries one for one.
            check(it != after.end() && it->second == listed.at(v.key),
                  "a touched key does not hold the list's value", v.key + "\n" + merged);
        } else {
            auto was = before.find(v.key);
            check(was != before.end() && it != after.end() && it->second == was->second,
                  "an untouched key's lines changed", v.key + "\n" + merged);
        }
    }
    for (const auto& key : removed)
        check(!after.contains(key), "a removed key is still in the file", key + "\n" + merged);
    check(Var::mergedDotenv(merged, current, current) == merged, "merge result is not stable", merged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto seed = provider.ConsumeIntegral<std::uint32_t>();
    const std::string text = provider.ConsumeRemainingBytesAsString();
    try {
        const List list = Var::parse(text);
        checkRoundTrips(list);
        checkUnchangedList(text, list);
        if (!text.empty()) {
            checkWithoutPrevious(text, list);
            checkChangedList(text, list, seed);
        }
        Var::keylessLineCount(text);
        Var::removingKeylessLines(text);
    } catch (const std::exception& e) {
        fail("unexpected exception", e.what());
    }
    return 0;
}
