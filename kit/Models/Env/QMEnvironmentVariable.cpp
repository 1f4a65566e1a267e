#include "Models/Env/QMEnvironmentVariable.hpp"

#include "Core/Text/QMText.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// The text rules of the .env format. Text is UTF-8; a byte that starts no
// valid UTF-8 sequence counts as one character that is no whitespace.
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct CodePoint {
    char32_t value;
    std::size_t length;
};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

CodePoint decodeAt(std::string_view s, std::size_t i) {
    const auto scalar = qm::text::decodeScalar(s, i);
    if (!scalar.valid) return {kInvalid, 1};
    return {scalar.value, scalar.length};
}

bool isSpaceSeparator(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool containsWhiteSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decodeAt(s, i);
        if (qm::text::isWhitespace(cp)) return true;
        i += n;
    }
    return false;
}

bool isOnlyWhiteSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decodeAt(s, i);
        if (!qm::text::isWhitespace(cp)) return false;
        i += n;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    auto trims = [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); };
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, n] = decodeAt(s, begin);
        if (!trims(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Find where the last character starts: back over at most three
        // continuation bytes, then accept it only if it decodes to exactly the end.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && isContinuation(static_cast<unsigned char>(s[start])))
            --start;
        auto [cp, n] = decodeAt(s, start);
        if (start + n != end) {
            start = end - 1;
            cp = kInvalid;
        }
        if (!trims(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

std::string_view withoutCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view commentBody(std::string_view trimmedLine) {
    std::string_view body = trimmedLine.substr(1);
    if (!body.empty() && body.front() == ' ') body.remove_prefix(1);
    return body;
}

// The line terminators of the assignment grammar, where "." stops: LF, VT, FF,
// CR, NEL (U+0085), LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029).
// The length of the one at `s[i]` (CR LF counts as one), or 0.
std::size_t lineTerminatorLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t at) { return at < s.size() ? static_cast<unsigned char>(s[at]) : 0u; };
    const unsigned c = byte(i);
    if (c == 0x0D) return byte(i + 1) == 0x0A ? 2 : 1;
    if (c >= 0x0A && c <= 0x0C) return 1;
    if (c == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

bool containsLineTerminator(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (lineTerminatorLength(s, i) > 0) return true;
    return false;
}

// The pieces of a text between its line terminators.
std::vector<std::string_view> splitAtLineTerminators(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t length = lineTerminatorLength(s, i);
        if (length == 0) {
            ++i;
            continue;
        }
        pieces.push_back(s.substr(start, i - start));
        i += length;
        start = i;
    }
    pieces.push_back(s.substr(start));
    return pieces;
}

bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isKeyChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// `[A-Za-z_][A-Za-z0-9_]*[ \t]*=` from `pos`; the key's end and the position
// after "=", or none.
std::optional<std::pair<std::size_t, std::size_t>> keyAndEquals(std::string_view line, std::size_t pos) {
    if (pos >= line.size() || !isKeyStart(line[pos])) return std::nullopt;
    std::size_t end = pos + 1;
    while (end < line.size() && isKeyChar(line[end])) ++end;
    std::size_t i = end;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    return std::make_pair(end, i + 1);
}

// Inside double quotes a backslash before a double quote stands for the
// double quote alone; this undoes exactly what `formatValue` adds.
std::string unescapedDoubleQuoted(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') continue;
        out.push_back(inner[i]);
    }
    return out;
}

bool isValidKey(std::string_view key) {
    if (key.empty() || !isKeyStart(key.front())) return false;
    for (char c : key)
        if (!isKeyChar(c)) return false;
    return true;
}

struct ParsedAssignment {
    std::string key;
    std::string value;
    bool quoted = false;
    std::optional<std::string> inlineComment;
};

// The key of an assignment line and the text after its "=".
struct KeyAndRest {
    std::string_view key;
    std::string_view rest;
};

// ^(?:export[ \t]+)?([A-Za-z_][A-Za-z0-9_]*)[ \t]*=(.*)$ where "." is any
// character but a line break.
std::optional<KeyAndRest> splitAssignment(std::string_view line) {
    std::optional<std::pair<std::size_t, std::size_t>> found;
    std::size_t keyStart = 0;
    constexpr std::string_view exportWord = "export";
    if (line.starts_with(exportWord) && line.size() > exportWord.size() && isBlank(line[exportWord.size()])) {
        std::size_t i = exportWord.size();
        while (i < line.size() && isBlank(line[i])) ++i;
        if ((found = keyAndEquals(line, i))) keyStart = i;
    }
    if (!found) {
        found = keyAndEquals(line, 0);
        keyStart = 0;
    }
    if (!found) return std::nullopt;
    std::string_view rest = line.substr(found->second);
    if (containsLineTerminator(rest)) return std::nullopt;
    return KeyAndRest{line.substr(keyStart, found->first - keyStart), rest};
}

// The assignment grammar, over a trimmed line or the body of a comment line.
std::optional<ParsedAssignment> parseAssignment(std::string_view line) {
    const auto split = splitAssignment(line);
    if (!split) return std::nullopt;

    ParsedAssignment result;
    result.key = std::string(split->key);
    std::string_view raw = trimmed(split->rest);
    if (raw.size() >= 2 && raw.front() == raw.back() && (raw.front() == '"' || raw.front() == '\'')) {
        std::string_view inner = raw.substr(1, raw.size() - 2);
        result.value = raw.front() == '"' ? unescapedDoubleQuoted(inner) : std::string(inner);
        result.quoted = true;
        return result;
    }
    // An inline comment starts at the first whitespace character directly
    // followed by "#".
    for (std::size_t i = 0; i < raw.size();) {
        auto [cp, n] = decodeAt(raw, i);
        if (qm::text::isWhitespace(cp) && i + n < raw.size() && raw[i + n] == '#') {
            result.value = std::string(trimmed(raw.substr(0, i)));
            result.inlineComment = std::string(trimmed(raw.substr(i + n + 1)));
            return result;
        }
        i += n;
    }
    result.value = std::string(raw);
    return result;
}

std::optional<ParsedAssignment> disabledAssignment(std::string_view trimmedLine) {
    if (trimmedLine.empty() || trimmedLine.front() != '#') return std::nullopt;
    auto parsed = parseAssignment(commentBody(trimmedLine));
    if (parsed && (parsed->quoted || !containsWhiteSpace(parsed->value))) return parsed;
    return std::nullopt;
}

// A file may begin with the byte order mark of UTF-8, which is no part of
// its first line.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    return text;
}

// The number of double quotes in `s` that no backslash escapes; `last` gets
// where the last of them stands.
std::size_t unescapedQuotes(std::string_view s, std::size_t& last) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) {
            ++count;
            last = i;
        }
    return count;
}

std::string_view withoutTrailingBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A double-quoted value that its line opens and a later line closes (a PEM
// key, say): `KEY="first` up to `last"`. The lines between hold no double
// quote that no backslash escapes and no line terminator but their line
// feeds; the closing line's one such quote ends it (blanks after it aside).
// Anything else is no such value, and each line is read on its own.
struct QuotedBlock {
    std::string key;
    std::string value;  // the text between the quotes, lines joined by line feeds
    std::size_t lastLine = 0;
};

std::optional<QuotedBlock> quotedBlock(const std::vector<std::string_view>& lines, std::size_t index) {
    const std::string_view line = trimmed(withoutCarriageReturn(lines[index]));
    if (line.empty() || line.front() == '#') return std::nullopt;
    const auto split = splitAssignment(line);
    if (!split) return std::nullopt;
    const std::string_view raw = trimmed(split->rest);
    std::size_t last = 0;
    if (raw.empty() || raw.front() != '"' || unescapedQuotes(raw.substr(1), last) != 0) return std::nullopt;
    // A line whose value ends in its quote reads whole on its own, as the
    // line reader takes it (a value that ends in a backslash is written so).
    if (raw.size() >= 2 && raw.back() == '"') return std::nullopt;
    std::string inner(raw.substr(1));
    for (std::size_t at = index + 1; at < lines.size(); ++at) {
        const std::string_view next = withoutCarriageReturn(lines[at]);
        if (containsLineTerminator(next)) return std::nullopt;
        inner.push_back('\n');
        const auto quotes = unescapedQuotes(next, last);
        if (quotes == 0) {
            inner += next;
            continue;
        }
        const std::string_view closing = withoutTrailingBlanks(next);
        if (quotes != 1 || last + 1 != closing.size()) return std::nullopt;
        inner += closing.substr(0, last);
        return QuotedBlock{std::string(split->key), unescapedDoubleQuoted(inner), at};
    }
    return std::nullopt;
}

// The form of a value after "=" that every reader of the project's .env takes
// back as the value itself: our reader, Vapor's (which strips one pair of
// outer quotes, turns "\n" inside double quotes into a line feed and
// interprets nothing else) and a shell sourcing the file. Bare when no reader
// would change it; else in single quotes, which all three take verbatim (a
// JSON value, say), unless it holds a single quote itself; then in double
// quotes, where nothing inside may mean anything to a shell or to Vapor: no
// double quote, "$" or "`", and no backslash that a shell or Vapor would read
// as an escape. A value with a single quote and one of those has no form every
// reader takes alike and is refused (see checkWritable).
bool isBareValueByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_-.,:/@%+=?!^*[]{}").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether double quotes keep `value` as it is for a shell and for Vapor.
bool readsAlikeInDoubleQuotes(std::string_view value) {
    if (value.find_first_of("\"$`") != std::string_view::npos) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') continue;
        // A shell takes "\\" as one backslash (and "\" before the closing
        // quote as an escaped quote); Vapor takes "\n" as a line feed.
        if (i + 1 == value.size() || value[i + 1] == '\\' || value[i + 1] == 'n') return false;
    }
    return true;
}

// On an `export` line the value is an argument of a command, which a shell
// also expands (braces, patterns, a leading tilde): bare only when none of
// that can apply.
bool isBareArgumentByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_-.:/@%+=").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string formatValue(std::string_view value, bool argument = false) {
    bool bare = true;
    for (std::size_t i = 0; i < value.size() && bare;) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            bare = argument ? isBareArgumentByte(c) : isBareValueByte(c);
            ++i;
            continue;
        }
        // Other text (UTF-8) is bare unless it is whitespace or no UTF-8 at all.
        auto [cp, n] = decodeAt(value, i);
        bare = cp != kInvalid && !qm::text::isWhitespace(cp);
        i += n;
    }
    if (bare) return std::string(value);
    if (value.find_first_of("\"$`\\") == std::string_view::npos) return "\"" + std::string(value) + "\"";
    if (value.find('\'') == std::string_view::npos) return "'" + std::string(value) + "'";
    // checkWritable let it through: double quotes keep it as it is.
    return "\"" + std::string(value) + "\"";
}

void checkWritable(const QMEnvironmentVariable& variable) {
    using Kind = QMEnvironmentVariable::WriteError::Kind;
    if (!isValidKey(variable.key)) throw QMEnvironmentVariable::WriteError(Kind::invalidKey, variable.key);
    // A value is written on one line: readers that take a file line by line
    // would read what follows a line break as lines of their own. (A value
    // over several lines that the file holds stays as it is there.)
    if (containsLineTerminator(variable.value))
        throw QMEnvironmentVariable::WriteError(Kind::lineBreakInValue, variable.key);
    // A single quote rules out single quotes; what double quotes can't keep
    // for both a shell and Vapor's reader leaves no form that reads back alike.
    if (variable.value.find('\'') != std::string::npos && !readsAlikeInDoubleQuotes(variable.value))
        throw QMEnvironmentVariable::WriteError(Kind::noCommonForm, variable.key);
}

std::string assignmentLine(const QMEnvironmentVariable& variable) {
    checkWritable(variable);
    return (variable.isEnabled ? "" : "# ") + variable.key + "=" + formatValue(variable.value);
}

// The line model of a .env text: each piece is one line, or the lines of a
// double-quoted value over several lines, classified once. Reading, merging
// and the keyless-line operations all go through it.
struct DotenvPiece {
    enum class Kind { blank, keyless, comment, active, disabled, other };
    Kind kind = Kind::other;
    std::size_t first = 0, last = 0;  // the lines it spans
    std::string key;
    std::string value;  // as read, before any UTF-8 repair
    std::optional<std::string> inlineComment;
    std::string_view trimmedLine;  // of its first line, without CR
    bool isAssignment() const { return kind == Kind::active || kind == Kind::disabled; }
};

std::vector<DotenvPiece> dotenvPieces(const std::vector<std::string_view>& lines) {
    using Kind = DotenvPiece::Kind;
    std::vector<DotenvPiece> pieces;
    pieces.reserve(lines.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        DotenvPiece piece;
        piece.first = piece.last = index;
        piece.trimmedLine = trimmed(withoutCarriageReturn(lines[index]));
        const std::string_view line = piece.trimmedLine;
        auto take = [&](ParsedAssignment&& a, Kind kind) {
            piece.kind = kind;
            piece.key = std::move(a.key);
            piece.value = std::move(a.value);
            piece.inlineComment = std::move(a.inlineComment);
        };
        if (line.empty()) {
            piece.kind = Kind::blank;
        } else if (QMEnvironmentVariable::isKeylessLine(line)) {
            piece.kind = Kind::keyless;
        } else if (line.front() == '#') {
            if (auto a = disabledAssignment(line))
                take(std::move(*a), Kind::disabled);
            else
                piece.kind = Kind::comment;
        } else if (auto block = quotedBlock(lines, index)) {
            piece.kind = Kind::active;
            piece.key = std::move(block->key);
            piece.value = std::move(block->value);
            piece.last = index = block->lastLine;
        } else if (auto a = parseAssignment(line)) {
            take(std::move(*a), Kind::active);
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

}  // namespace

// ---------------------------------------------------------------------------

QMEnvironmentVariable::WriteError::WriteError(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {
    switch (kind_) {
        case Kind::invalidKey:
            message_ = "The variable \"" + key_ +
                       "\" cannot be written to .env: a name may hold only letters A-Z and a-z, digits and "
                       "underscores, and may not begin with a digit.";
            break;
        case Kind::lineBreakInValue:
            message_ = "The variable \"" + key_ +
                       "\" cannot be written to .env: its value contains a line break, which a .env line "
                       "cannot hold. A value over several lines (a key, say) can be changed in .env itself.";
            break;
        case Kind::noCommonForm:
            message_ = "The variable \"" + key_ +
                       "\" wasn't written to .env: its value holds a single quote together with a double quote, "
                       "\"$\", \"`\" or a backslash escape, which no quoting lets both a shell and Vapor's .env "
                       "reader read back as it is. Nothing was written; change the value, or write it in .env "
                       "yourself.";
            break;
        case Kind::changesOtherLines:
            message_ = "The variable \"" + key_ +
                       "\" wasn't written to .env: the change would alter how other lines of the file read (a "
                       "double quote that no line closes, say). Nothing was written; mend .env itself first.";
            break;
    }
}

std::vector<QMEnvironmentVariable> QMEnvironmentVariable::parse(std::string_view text) {
    std::vector<QMEnvironmentVariable> variables;
    std::vector<std::string> pending;
    auto makeComment = [&pending](const std::optional<std::string>& inlineComment) {
        if (inlineComment && !inlineComment->empty()) pending.push_back(*inlineComment);
        std::optional<std::string> comment;
        if (!pending.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (i) joined.push_back('\n');
                joined += pending[i];
            }
            comment = qm::text::decodedUTF8(joined);
        }
        pending.clear();
        return comment;
    };
    // Bytes that are no UTF-8 (a file saved in Latin-1) are read as a UTF-8
    // reader reads them, one U+FFFD each; the file keeps them as they are.
    auto variable = [&](std::string key, const std::string& value, const std::optional<std::string>& inlineComment,
                        bool enabled) {
        variables.push_back(
            {QMUUID::random(), std::move(key), qm::text::decodedUTF8(value), makeComment(inlineComment), enabled});
    };

    using Kind = DotenvPiece::Kind;
    for (const auto& piece : dotenvPieces(splitLines(withoutByteOrderMark(text)))) {
        switch (piece.kind) {
            case Kind::blank: pending.clear(); break;
            case Kind::keyless: break;
            case Kind::comment: pending.emplace_back(commentBody(piece.trimmedLine)); break;
            case Kind::other: pending.emplace_back(piece.trimmedLine); break;
            case Kind::active:
            case Kind::disabled:
                variable(piece.key, piece.value, piece.inlineComment, piece.kind == Kind::active);
                break;
        }
    }
    return variables;
}

void QMEnvironmentVariable::checkWritable(const std::vector<QMEnvironmentVariable>& variables,
                                          const std::optional<std::vector<QMEnvironmentVariable>>& previous) {
    if (!previous || previous->empty()) {
        dotenvFileContents(variables);
        return;
    }
    const auto touched = touchedKeys(*previous, variables);
    for (const auto& variable : variables)
        if (!variable.key.empty() && touched.contains(variable.key)) ::checkWritable(variable);
}

std::string QMEnvironmentVariable::dotenvFileContents(const std::vector<QMEnvironmentVariable>& variables) {
    std::string out;
    for (const auto& variable : variables) {
        if (variable.key.empty()) continue;
        std::string line = assignmentLine(variable);
        for (const auto& commentLine : commentLines(variable.comment)) {
            out += commentLine;
            out.push_back('\n');
        }
        out += line;
        out.push_back('\n');
    }
    return out;
}

std::optional<std::size_t> QMEnvironmentVariable::effectiveIndex(const std::vector<QMEnvironmentVariable>& variables,
                                                                 std::string_view key) {
    std::optional<std::size_t> last, lastEnabled;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (variables[i].key != key) continue;
        last = i;
        if (variables[i].isEnabled) lastEnabled = i;
    }
    return lastEnabled ? lastEnabled : last;
}

std::optional<QMEnvironmentVariable::Assignment> QMEnvironmentVariable::lineAssignment(std::string_view line) {
    std::string_view t = trimmed(line);
    if (auto a = parseAssignment(t)) return Assignment{std::move(a->key), std::move(a->value), true};
    if (auto a = disabledAssignment(t)) return Assignment{std::move(a->key), std::move(a->value), false};
    return std::nullopt;
}

std::optional<std::string> QMEnvironmentVariable::cleanedComment(const std::optional<std::string>& comment) {
    if (!comment || comment->empty()) return std::nullopt;
    std::string joined;
    bool first = true;
    for (std::string_view line : splitLines(*comment)) {
        if (isKeylessLine(line)) continue;
        if (!first) joined.push_back('\n');
        joined += line;
        first = false;
    }
    if (isOnlyWhiteSpace(joined)) return std::nullopt;
    return joined;
}

std::vector<std::string> QMEnvironmentVariable::commentLines(const std::optional<std::string>& comment) {
    std::vector<std::string> lines;
    auto cleaned = cleanedComment(comment);
    if (!cleaned) return lines;
    // Every line break of the comment starts a comment line of its own: a line feed,
    // and also CR (alone or before LF), VT, FF, U+0085, U+2028 and U+2029, which
    // would otherwise end the line for other readers. A line that would read back
    // as a commented-out variable ("# PORT=1") gets a second space ("#  PORT=1"),
    // which keeps it comment text.
    for (std::string_view line : splitLines(*cleaned)) {
        for (std::string_view piece : splitAtLineTerminators(withoutCarriageReturn(line))) {
            std::string written = "# " + std::string(piece);
            if (disabledAssignment(trimmed(written))) written.insert(1, " ");
            lines.push_back(std::move(written));
        }
    }
    return lines;
}

bool QMEnvironmentVariable::isKeylessLine(std::string_view line) {
    std::string_view t = trimmed(line);
    if (!t.empty() && t.front() == '#') t = commentBody(t);
    if (t.empty() || t.front() != '=') return false;
    if (t.size() == 1) return true;
    if (t[1] == '=') return false;
    return !qm::text::isWhitespace(decodeAt(t, 1).value);
}

namespace {

// Whether each line of the text is a keyless line; the lines of a value over
// several lines never are.
std::vector<bool> keylessLines(const std::vector<std::string_view>& lines) {
    std::vector<bool> keyless(lines.size(), false);
    for (const auto& piece : dotenvPieces(lines))
        if (piece.kind == DotenvPiece::Kind::keyless) keyless[piece.first] = true;
    return keyless;
}

}  // namespace

std::size_t QMEnvironmentVariable::keylessLineCount(std::string_view text) {
    const auto keyless = keylessLines(splitLines(withoutByteOrderMark(text)));
    return static_cast<std::size_t>(std::count(keyless.begin(), keyless.end(), true));
}

std::string QMEnvironmentVariable::removingKeylessLines(std::string_view text) {
    const auto body = withoutByteOrderMark(text);
    std::string out(text.substr(0, text.size() - body.size()));
    const auto lines = splitLines(body);
    const auto keyless = keylessLines(lines);
    bool first = true;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (keyless[index]) continue;
        if (!first) out.push_back('\n');
        out += lines[index];
        first = false;
    }
    return out;
}

std::vector<QMEnvironmentVariable> QMEnvironmentVariable::fillingComments(
    const std::vector<QMEnvironmentVariable>& variables, const std::vector<QMEnvironmentVariable>& source,
    CommentPreference prefer) {
    std::unordered_map<std::string, std::string> table;
    for (const auto& s : source)
        if (auto cleaned = cleanedComment(s.comment)) table[s.key] = std::move(*cleaned);

    std::vector<QMEnvironmentVariable> out = variables;
    for (auto& v : out) {
        auto own = cleanedComment(v.comment);
        auto it = table.find(v.key);
        std::optional<std::string> other = it == table.end() ? std::nullopt : std::optional(it->second);
        v.comment = prefer == CommentPreference::own ? (own ? own : other) : (other ? other : own);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Merging a changed list into an existing file

namespace {

using Variables = std::vector<QMEnvironmentVariable>;

// Key → the ordered (isEnabled, value) pairs of every variable with that key.
std::map<std::string, std::vector<std::pair<bool, std::string>>> occurrences(const Variables& list) {
    std::map<std::string, std::vector<std::pair<bool, std::string>>> table;
    for (const auto& v : list) table[v.key].emplace_back(v.isEnabled, v.value);
    return table;
}

// Key → the cleaned comment of the last variable with that key, none as "".
std::map<std::string, std::string> lastComments(const Variables& list) {
    std::map<std::string, std::string> table;
    for (const auto& v : list) table[v.key] = QMEnvironmentVariable::cleanedComment(v.comment).value_or("");
    return table;
}

}  // namespace

std::set<std::string> QMEnvironmentVariable::touchedKeys(const Variables& previous, const Variables& current) {
    const auto before = occurrences(previous);
    const auto after = occurrences(current);
    std::set<std::string> keys;
    for (const auto& [key, sequence] : after) {
        auto it = before.find(key);
        if (before.empty() || it == before.end() || it->second != sequence) keys.insert(key);
    }
    return keys;
}

std::set<std::string> QMEnvironmentVariable::removedKeys(const Variables& previous, const Variables& current) {
    std::unordered_set<std::string> remaining;
    for (const auto& v : current) remaining.insert(v.key);
    std::set<std::string> keys;
    for (const auto& v : previous)
        if (!remaining.contains(v.key)) keys.insert(v.key);
    return keys;
}

std::set<std::string> QMEnvironmentVariable::commentChangedKeys(const Variables& previous,
                                                                const Variables& current) {
    const auto before = lastComments(previous);
    const auto after = lastComments(current);
    std::set<std::string> keys;
    for (const auto& [key, comment] : after) {
        auto it = before.find(key);
        if (it != before.end() && it->second != comment) keys.insert(key);
    }
    return keys;
}

bool QMEnvironmentVariable::isCommentBlockLine(std::string_view line) {
    std::string_view t = trimmed(line);
    if (isKeylessLine(t)) return true;
    return !t.empty() && t.front() == '#' && !lineAssignment(t);
}

namespace {

using Reading = std::vector<std::pair<bool, std::string>>;

// What one merge does to the lines of one key the change touched: each of
// the key's pieces in the file is kept, rewritten from a variable, or taken
// away; variables the file lacks go after the key's last piece (or, for a key
// the file does not hold, where the new keys go).
struct KeyPlan {
    struct Change {
        bool drop = false;
        const QMEnvironmentVariable* variable = nullptr;
    };
    std::unordered_map<std::size_t, Change> changes;  // by piece index
    std::vector<const QMEnvironmentVariable*> added;
    std::deque<QMEnvironmentVariable> owned;  // variables made for this plan
    std::optional<std::size_t> lastPiece;
    Reading reading;  // how the key reads after the merge, line by line
};

const QMEnvironmentVariable* effectiveOf(const std::vector<const QMEnvironmentVariable*>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if ((*it)->isEnabled) return *it;
    return entries.empty() ? nullptr : entries.back();
}

// A change touches exactly the lines of the entries it changed. When the
// file still reads as the list did before the change, the list's entries are
// the file's lines one for one and each changed entry is its own line.
// Otherwise (no list before, or the file changed meanwhile) the change is
// what readers take as the key's value, the last active line and, when the
// key is active more than once, the first (which Vapor's reader takes): those
// lines are rewritten, commented out or put back, and every other line stays.
KeyPlan planKey(const std::vector<DotenvPiece>& pieces, const std::vector<std::size_t>& at,
                const std::vector<const QMEnvironmentVariable*>& entries,
                const std::vector<const QMEnvironmentVariable*>* before) {
    KeyPlan plan;
    if (!at.empty()) plan.lastPiece = at.back();
    auto reads = [&](std::size_t index) {
        return std::make_pair(pieces[index].kind == DotenvPiece::Kind::active,
                              qm::text::decodedUTF8(pieces[index].value));
    };
    auto write = [&](std::size_t index, const QMEnvironmentVariable* v) {
        if (reads(index) != std::make_pair(v->isEnabled, v->value)) plan.changes[index] = {false, v};
    };
    bool aligned = before && !before->empty() && before->size() == at.size();
    for (std::size_t i = 0; aligned && i < at.size(); ++i)
        aligned = reads(at[i]) == std::make_pair((*before)[i]->isEnabled, (*before)[i]->value);
    // Without a list before, a key whose lines already read as its entries,
    // one for one (a key kept twice on purpose), stays as it is.
    bool asListed = !before && at.size() == entries.size();
    for (std::size_t i = 0; asListed && i < at.size(); ++i)
        asListed = reads(at[i]) == std::make_pair(entries[i]->isEnabled, entries[i]->value);
    if (at.empty()) {
        plan.added = entries;
    } else if (asListed) {
        // Nothing to change.
    } else if (aligned) {
        // Entries are their lines by id; those whose id the list lost (a
        // list made anew) take the lines left, in order.
        // (A key the file holds many times costs one look-up a line.)
        std::unordered_map<QMUUID, std::deque<const QMEnvironmentVariable*>> byId;
        for (const auto* v : entries) byId[v->id].push_back(v);
        std::unordered_set<const QMEnvironmentVariable*> matched;
        std::vector<std::size_t> unmatchedLines;
        for (std::size_t i = 0; i < at.size(); ++i) {
            const auto found = byId.find((*before)[i]->id);
            if (found == byId.end() || found->second.empty()) {
                unmatchedLines.push_back(at[i]);
                continue;
            }
            matched.insert(found->second.front());
            write(at[i], found->second.front());
            found->second.pop_front();
        }
        std::size_t next = 0;
        for (const auto* v : entries) {
            if (matched.contains(v)) continue;
            if (next < unmatchedLines.size())
                write(unmatchedLines[next++], v);
            else
                plan.added.push_back(v);
        }
        for (; next < unmatchedLines.size(); ++next) plan.changes[unmatchedLines[next]] = {true, nullptr};
    } else if (const auto* wanted = effectiveOf(entries); wanted && wanted->isEnabled) {
        // The lines readers take: the last active one (a shell) and the first
        // (Vapor's reader keeps the first value it meets).
        std::optional<std::size_t> firstActive, active, sameValue, disabled;
        for (const auto index : at) {
            if (pieces[index].kind == DotenvPiece::Kind::active) {
                if (!firstActive) firstActive = index;
                active = index;
            } else {
                disabled = index;
                if (reads(index).second == wanted->value) sameValue = index;
            }
        }
        if (firstActive && firstActive != active) write(*firstActive, wanted);
        if (const auto target = active ? active : sameValue ? sameValue : disabled) write(*target, wanted);
    } else if (wanted) {
        // Turned off: every active line is commented out, keeping its value;
        // the one readers took gets the list's.
        std::optional<std::size_t> effective;
        for (const auto index : at)
            if (pieces[index].kind == DotenvPiece::Kind::active) effective = index;
        for (const auto index : at) {
            if (pieces[index].kind != DotenvPiece::Kind::active) continue;
            if (index == effective) {
                write(index, wanted);
                continue;
            }
            auto& off = plan.owned.emplace_back(*wanted);
            off.value = reads(index).second;
            write(index, &off);
        }
    }
    for (const auto index : at) {
        const auto change = plan.changes.find(index);
        if (change == plan.changes.end())
            plan.reading.push_back(reads(index));
        else if (!change->second.drop)
            plan.reading.emplace_back(change->second.variable->isEnabled, change->second.variable->value);
    }
    for (const auto* v : plan.added) plan.reading.emplace_back(v->isEnabled, v->value);
    return plan;
}

// The text of an assignment after its "export " (kept when rewritten), for
// the trimmed line of an active piece or the body of a disabled one.
std::string_view exportPrefix(std::string_view assignment) {
    constexpr std::string_view word = "export";
    if (!assignment.starts_with(word) || assignment.size() == word.size() || !isBlank(assignment[word.size()]))
        return {};
    std::size_t i = word.size();
    while (i < assignment.size() && isBlank(assignment[i])) ++i;
    return keyAndEquals(assignment, i) ? assignment.substr(0, i) : std::string_view{};
}

// The new text of a piece that `variable` rewrites (without its line end).
// Only the enabled state changing: the line commented out, or its comment
// sign taken away, as it stands otherwise. Else the line keeps its
// indentation and "export" and gets the plain form of the value.
std::string rewrittenPiece(const DotenvPiece& piece, std::string_view firstLine, const QMEnvironmentVariable& v) {
    const std::string_view line = withoutCarriageReturn(firstLine);
    const std::string leading(line.substr(0, static_cast<std::size_t>(piece.trimmedLine.data() - line.data())));
    const bool active = piece.kind == DotenvPiece::Kind::active;
    const std::string_view assignment = active ? piece.trimmedLine : commentBody(piece.trimmedLine);
    if (piece.first == piece.last && qm::text::decodedUTF8(piece.value) == v.value && active != v.isEnabled) {
        std::string candidate = leading + (v.isEnabled ? std::string(assignment) : "# " + std::string(assignment));
        const auto reads = QMEnvironmentVariable::lineAssignment(candidate);
        if (reads && reads->key == v.key && reads->isEnabled == v.isEnabled &&
            qm::text::decodedUTF8(reads->value) == v.value)
            return candidate;
    }
    checkWritable(v);
    const std::string_view exported = exportPrefix(assignment);
    const std::string value = formatValue(v.value, !exported.empty());
    return leading + (v.isEnabled ? "" : "# ") + std::string(exported) + v.key + "=" + value;
}

// Lines are copied as they stand, but how a line reads can depend on the
// lines around it (a double-quoted value that an earlier line opened runs to
// the first line that closes it). The merged text must read, key by key and
// line by line, as the change says: each touched key as its plan, each
// removed key nowhere, every other key as the file read before; else nothing
// is written.
void refuseOtherReadings(std::string_view before, const std::string& after,
                         const std::vector<QMEnvironmentVariable>& working,
                         const std::map<std::string, KeyPlan>& plans, const std::set<std::string>& removed,
                         const std::set<std::string>& commentChanged) {
    auto byKey = [](const std::vector<QMEnvironmentVariable>& list) {
        std::map<std::string, Reading> out;
        for (const auto& v : list) out[v.key].emplace_back(v.isEnabled, v.value);
        return out;
    };
    auto expected = byKey(QMEnvironmentVariable::parse(before));
    for (const auto& key : removed) expected.erase(key);
    for (const auto& [key, plan] : plans) {
        if (plan.reading.empty())
            expected.erase(key);
        else
            expected[key] = plan.reading;
    }
    if (byKey(QMEnvironmentVariable::parse(after)) == expected) return;
    // The change is what is refused: named by a key whose value, comment or
    // presence it changed.
    std::optional<std::string> named;
    for (const auto& v : working)
        if (!named && (plans.contains(v.key) || commentChanged.contains(v.key))) named = v.key;
    if (!named && !removed.empty()) named = *removed.begin();
    throw QMEnvironmentVariable::WriteError(QMEnvironmentVariable::WriteError::Kind::changesOtherLines,
                                            named.value_or(std::string()));
}

}  // namespace

std::string QMEnvironmentVariable::mergedDotenv(const std::optional<std::string>& current,
                                                const Variables& variables,
                                                const std::optional<Variables>& previous) {
    if (!current || current->empty()) return dotenvFileContents(variables);
    // A byte order mark stays in front of the first line, whatever becomes of it.
    const std::string_view text = withoutByteOrderMark(*current);
    const std::string mark(std::string_view(*current).substr(0, current->size() - text.size()));
    if (text.empty()) {
        // The mark stays, on a line of its own when nothing follows it.
        auto contents = dotenvFileContents(variables);
        return mark + (contents.empty() ? std::string("\n") : contents);
    }

    Variables working;
    for (const auto& v : variables)
        if (!v.key.empty()) working.push_back(v);

    std::set<std::string> touched, removed, commentChanged;
    const bool knowsPrevious = previous && !previous->empty();
    if (knowsPrevious) {
        touched = touchedKeys(*previous, working);
        removed = removedKeys(*previous, working);
        commentChanged = commentChangedKeys(*previous, working);
    } else {
        for (const auto& v : working) touched.insert(v.key);
    }

    std::unordered_map<std::string, const QMEnvironmentVariable*> latest;
    std::unordered_map<std::string, std::vector<const QMEnvironmentVariable*>> entries, entriesBefore;
    for (const auto& v : working) {
        latest[v.key] = &v;
        entries[v.key].push_back(&v);
    }
    if (knowsPrevious)
        for (const auto& v : *previous) entriesBefore[v.key].push_back(&v);

    const auto lines = splitLines(text);
    const auto pieces = dotenvPieces(lines);
    std::unordered_map<std::string, std::vector<std::size_t>> piecesOf;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].isAssignment()) piecesOf[pieces[i].key].push_back(i);

    std::map<std::string, KeyPlan> plans;
    for (const auto& key : touched) {
        const auto at = piecesOf.find(key);
        const auto before = entriesBefore.find(key);
        plans.emplace(key, planKey(pieces, at == piecesOf.end() ? std::vector<std::size_t>{} : at->second,
                                   entries.at(key), before == entriesBefore.end() ? nullptr : &before->second));
    }

    // Lines this merge writes follow the file's own line ends: CR LF when its
    // first line ends so. Copied lines keep theirs.
    const auto firstBreak = text.find('\n');
    const bool crlf = firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r';
    const std::string lineEnd = crlf ? "\r" : "";

    std::vector<std::string> out;
    std::unordered_set<std::string> commentReplaced;
    // Where the first line of each key that the output holds stands.
    std::unordered_map<std::string, std::size_t> firstLine;

    auto written_ = [&](const QMEnvironmentVariable& v) { return assignmentLine(v) + lineEnd; };
    auto replaceCommentBlock = [&](const std::optional<std::string>& comment) {
        while (!out.empty() && isCommentBlockLine(withoutCarriageReturn(out.back()))) out.pop_back();
        for (auto& line : commentLines(comment)) out.push_back(line + lineEnd);
    };
    auto addAfter = [&](const KeyPlan& plan) {
        for (const auto* v : plan.added) {
            for (const auto& line : commentLines(v->comment)) out.push_back(line + lineEnd);
            out.push_back(written_(*v));
        }
    };

    for (std::size_t index = 0; index < pieces.size(); ++index) {
        const auto& piece = pieces[index];
        // A piece over several lines is copied as its lines are.
        std::string copy(lines[piece.first]);
        for (std::size_t more = piece.first + 1; more <= piece.last; ++more) {
            copy.push_back('\n');
            copy += lines[more];
        }
        // The last line of a text without a final line break gains one here;
        // in a CR LF file it gains the whole pair.
        const std::string_view raw = lines[piece.last];
        if (crlf && piece.last + 1 == lines.size() && !raw.empty() && raw.back() != '\r') copy += lineEnd;

        if (!piece.isAssignment()) {
            out.push_back(std::move(copy));
            continue;
        }
        const std::string& key = piece.key;
        if (removed.contains(key) && !latest.contains(key)) continue;
        if (commentChanged.contains(key) && commentReplaced.insert(key).second) {
            replaceCommentBlock(latest.at(key)->comment);
            // An inline comment is part of the comment that changed.
            if (piece.inlineComment && !plans.contains(key)) {
                QMEnvironmentVariable plain{QMUUID(), key, qm::text::decodedUTF8(piece.value), std::nullopt,
                                            piece.kind == DotenvPiece::Kind::active};
                if (piece.first == piece.last && !containsLineTerminator(plain.value))
                    copy = rewrittenPiece(piece, lines[piece.first], plain) + lineEnd;
            }
        }
        const auto plan = plans.find(key);
        if (plan != plans.end()) {
            if (const auto change = plan->second.changes.find(index); change != plan->second.changes.end()) {
                if (change->second.drop) {
                    copy.clear();
                } else {
                    copy = rewrittenPiece(piece, lines[piece.first], *change->second.variable);
                    // The line's inline comment, which Vapor's reader would
                    // take as part of the new value, goes on a line of its
                    // own just above: the developer's words stay, and read
                    // back as the variable's comment.
                    // (Not one that would itself read as a variable turned off.)
                    if (piece.inlineComment && !piece.inlineComment->empty() && !commentChanged.contains(key) &&
                        !std::string_view(copy).ends_with(*piece.inlineComment) &&
                        !QMEnvironmentVariable::lineAssignment("# " + *piece.inlineComment))
                        out.push_back("# " + *piece.inlineComment + lineEnd);
                    copy += lineEnd;
                }
            }
        }
        if (plan == plans.end() || !plan->second.changes.contains(index) || !plan->second.changes.at(index).drop) {
            out.push_back(std::move(copy));
            firstLine.try_emplace(key, out.size() - 1);
        }
        if (plan != plans.end() && plan->second.lastPiece == index) addAfter(plan->second);
    }

    if (!out.empty() && out.back().empty()) out.pop_back();

    // The keys the change added that the file lacks. Without a previous list
    // they go at the end. With one, a key that has a listed key after it
    // which the file holds goes back in front of that key's line (and its
    // comment block): a variable put back, or renamed, stands where it stood.
    // A comment the file still holds right there, or at the end, is the
    // variable's own and is not written twice.
    auto sameLines = [&](std::size_t at, const std::vector<std::string>& own) {
        if (at + own.size() > out.size()) return false;
        for (std::size_t i = 0; i < own.size(); ++i)
            if (withoutCarriageReturn(out[at + i]) != own[i]) return false;
        return true;
    };
    std::vector<std::pair<std::size_t, std::vector<std::string>>> insertions;
    std::vector<std::string> appended;
    // The line of the first listed key after each variable that the file
    // holds, found in one pass from the end.
    std::vector<std::optional<std::size_t>> anchorAfter(working.size() + 1);
    for (std::size_t i = working.size(); knowsPrevious && i-- > 0;) {
        const auto at = firstLine.find(working[i].key);
        anchorAfter[i] = at != firstLine.end() ? std::optional(at->second) : anchorAfter[i + 1];
    }
    for (std::size_t i = 0; i < working.size(); ++i) {
        const auto& v = working[i];
        if (!touched.contains(v.key) || piecesOf.contains(v.key)) continue;
        const auto own = commentLines(v.comment);
        const std::optional<std::size_t> anchor = anchorAfter[i + 1];
        if (anchor) {
            auto blockStart = *anchor;
            while (blockStart > 0 && isCommentBlockLine(withoutCarriageReturn(out[blockStart - 1]))) --blockStart;
            std::vector<std::string> lines;
            std::size_t at = blockStart;
            if (!own.empty() && blockStart + own.size() <= *anchor && sameLines(blockStart, own)) {
                at = blockStart + own.size();
            } else {
                for (const auto& line : own) lines.push_back(line + lineEnd);
            }
            lines.push_back(written_(v));
            insertions.emplace_back(at, std::move(lines));
            continue;
        }
        const bool ownAtEnd = knowsPrevious && !own.empty() && appended.empty() && out.size() >= own.size() &&
                              sameLines(out.size() - own.size(), own);
        if (!ownAtEnd)
            for (const auto& line : own) appended.push_back(line + lineEnd);
        appended.push_back(written_(v));
    }
    if (!insertions.empty()) {
        std::stable_sort(insertions.begin(), insertions.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> merged;
        merged.reserve(out.size() + insertions.size() * 2);
        std::size_t next = 0;
        for (std::size_t i = 0; i <= out.size(); ++i) {
            for (; next < insertions.size() && insertions[next].first == i; ++next)
                for (auto& line : insertions[next].second) merged.push_back(std::move(line));
            if (i < out.size()) merged.push_back(std::move(out[i]));
        }
        out = std::move(merged);
    }
    for (auto& line : appended) out.push_back(std::move(line));

    std::string result = mark;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) result.push_back('\n');
        result += out[i];
    }
    result.push_back('\n');
    refuseOtherReadings(*current, result, working, plans, removed, commentChanged);
    return result;
}
