#pragma once

#include "Core/Json.hpp"
#include "Core/QMUUID.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// One variable of a project's environment, as the project record keeps it and
// as a line of the project's `.env` file holds it.
//
// The operations below turn `.env` text into variables and variables into
// `.env` text. Reading never fails: a line that is not an assignment becomes
// comment text of the variable below it. Writing refuses what the format
// cannot hold (see `WriteError`).
struct QMEnvironmentVariable {
    QMUUID id;            // identity of the row in lists; never written to .env
    std::string key;
    std::string value;    // as the server process receives it, without quotes
    std::optional<std::string> comment;  // lines without their "# ", joined by line feeds
    bool isEnabled = true;  // false: commented out in the file, not given to the server

    bool operator==(const QMEnvironmentVariable&) const = default;

    // Which side wins in `fillingComments`.
    enum class CommentPreference { own, other };

    // What `lineAssignment` finds in one line.
    struct Assignment {
        std::string key;
        std::string value;
        bool isEnabled = true;
        bool operator==(const Assignment&) const = default;
    };

    // A variable that a `.env` line cannot hold: a key outside
    // [A-Za-z_][A-Za-z0-9_]*, or a value with a line terminator (LF, VT, FF, CR,
    // U+0085, U+2028, U+2029: readers that go line by line end the line there),
    // or a value with a single quote and a double quote, "$", "`" or a backslash
    // escape (no quoting reads back alike for a shell and Vapor: `formatValue`).
    // A value over several lines that a file holds (double-quoted) is read and
    // kept as it stands, never written anew. A comment is never refused: see
    // `commentLines`.
    class WriteError : public std::exception {
    public:
        enum class Kind { invalidKey, lineBreakInValue, noCommonForm, changesOtherLines };
        WriteError(Kind kind, std::string key);
        Kind kind() const noexcept { return kind_; }
        const std::string& key() const noexcept { return key_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        Kind kind_;
        std::string key_;
        std::string message_;
    };

    // Reads `.env` text into variables, in file order. Lines may end in LF or
    // CR LF; a byte order mark in front is no part of the first line; a
    // double-quoted value may span lines (`KEY="-----BEGIN` … `END-----"`,
    // its lines joined by line feeds). Bytes that are no UTF-8 become U+FFFD
    // in keys, values and comments, as a UTF-8 reader sees them.
    static std::vector<QMEnvironmentVariable> parse(std::string_view text);

    // Throws the WriteError that mergedDotenv would throw for these lists,
    // whatever the file holds: for a variable of a key the change touched
    // (every variable without a previous list).
    static void checkWritable(const std::vector<QMEnvironmentVariable>& variables,
                              const std::optional<std::vector<QMEnvironmentVariable>>& previous);

    // The complete text of a new `.env` file: comment lines, then `KEY=value`
    // (or `# KEY=value` when disabled), one line feed at the end; the empty
    // text when no variable has a key. Throws `WriteError`.
    static std::string dotenvFileContents(const std::vector<QMEnvironmentVariable>& variables);

    // The new text of an existing `.env` file after the list changed from
    // `previous` (when known) to `variables`; untouched lines (those of a
    // value over several lines, bytes that are no UTF-8 and a byte order mark
    // included) stay byte for byte. Throws `WriteError` for a variable it has
    // to write, and (changesOtherLines, naming a variable the change touched)
    // when the new text would read otherwise than the change says: a line
    // written or taken away that closes, or no longer ends, a double quote an
    // earlier line opened and never closed.
    static std::string mergedDotenv(const std::optional<std::string>& current,
                                    const std::vector<QMEnvironmentVariable>& variables,
                                    const std::optional<std::vector<QMEnvironmentVariable>>& previous);

    // Which of the variables with `key` readers take as its value: the last
    // enabled one (a shell sourcing the file, and the server, get that one),
    // else the last one; none when no variable has the key. A change of "the"
    // variable changes this one (and Vapor's reader's first: qm::env::readIndices).
    static std::optional<std::size_t> effectiveIndex(const std::vector<QMEnvironmentVariable>& variables,
                                                     std::string_view key);

    // The variable that one line holds, enabled or commented out; none for
    // anything else.
    static std::optional<Assignment> lineAssignment(std::string_view line);

    static std::optional<std::string> cleanedComment(const std::optional<std::string>& comment);
    // The file lines of a comment: "# " and one line for each of its lines, split
    // at every line terminator; a line that would read back as a commented-out
    // variable is written "#  KEY=value", so that it stays comment text.
    static std::vector<std::string> commentLines(const std::optional<std::string>& comment);

    // Lines such as `=value` that carry no key.
    static bool isKeylessLine(std::string_view line);
    static std::size_t keylessLineCount(std::string_view text);
    static std::string removingKeylessLines(std::string_view text);

    static std::vector<QMEnvironmentVariable> fillingComments(const std::vector<QMEnvironmentVariable>& variables,
                                                              const std::vector<QMEnvironmentVariable>& source,
                                                              CommentPreference prefer);

    // What a change of the list did, as the merge sees it.
    static std::set<std::string> touchedKeys(const std::vector<QMEnvironmentVariable>& previous,
                                             const std::vector<QMEnvironmentVariable>& current);
    static std::set<std::string> removedKeys(const std::vector<QMEnvironmentVariable>& previous,
                                             const std::vector<QMEnvironmentVariable>& current);
    static std::set<std::string> commentChangedKeys(const std::vector<QMEnvironmentVariable>& previous,
                                                    const std::vector<QMEnvironmentVariable>& current);
    // A line that belongs to the comment block above a variable.
    static bool isCommentBlockLine(std::string_view line);
};

QM_JSON_FIELDS(QMEnvironmentVariable,
               QM_FIELD(QMEnvironmentVariable, id),
               QM_FIELD(QMEnvironmentVariable, key),
               QM_FIELD(QMEnvironmentVariable, value),
               QM_FIELD(QMEnvironmentVariable, comment),
               QM_FIELD(QMEnvironmentVariable, isEnabled))

template <>
struct std::hash<QMEnvironmentVariable> {
    std::size_t operator()(const QMEnvironmentVariable& v) const noexcept {
        std::size_t h = std::hash<QMUUID>{}(v.id);
        auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>{}(v.key));
        mix(std::hash<std::string>{}(v.value));
        mix(v.comment ? std::hash<std::string>{}(*v.comment) : 0x5bd1e995u);
        mix(std::hash<bool>{}(v.isEnabled));
        return h;
    }
};
