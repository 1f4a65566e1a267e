/*
 * Finds and replaces the package's own name in a manifest by splitting the text into tokens rather
 * than by searching it. A Lexer walks the text once and gives each token its byte range and
 * bracket depth. find then picks the one initialiser call and its direct name argument by depth
 * and neighbouring tokens, and decoded turns the literal's contents into the text they stand for.
 * replacing splices new text into the range that find gives. Tokens hold only offsets, so they
 * mean something only together with the manifest they were read from. Doubt ends in none, not in a
 * guess.
 */
#include "Services/Projects/Files/QMManifestName.hpp"

#include "Core/Text/QMText.hpp"

#include <vector>

namespace {

// begin is the first byte and end is one past the last, both as offsets into the text. An opening
// bracket and its closing one carry the same depth, and what lies between them carries at least
// one more: in `f(a)` at the top level, `(` and `)` have 0 and `a` has 1.
struct Token {
    enum class Kind { identifier, string, open, close, colon, comma, other };
    Kind kind = Kind::other;
    std::size_t begin = 0;
    std::size_t end = 0;
    // Parentheses, brackets and braces around the token.
    int depth = 0;
    // A string literal on one line without interpolation.
    bool plain = false;
    // Its hashes (a raw string's delimiter).
    std::size_t hashes = 0;
};

// Digits count from the first byte on, so a number comes out as an identifier token; that does no
// harm, because find looks for exact names. Bytes from 0x80 up belong to UTF-8 sequences and keep
// names outside ASCII in one piece.
bool isIdentifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Swift's lexical structure as far as finding the initialiser needs it. Any
// text it can't read makes the whole reading fail.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Good for one call per Lexer: at_ is not set back, so a second call would go on from where
    // the first stopped.
    std::optional<std::vector<Token>> tokens() {
        std::vector<Token> out;
        if (!code(&out, false)) return std::nullopt;
        return out;
    }

private:
    // Reads code up to the end (or, inside an interpolation, up to its
    // closing parenthesis, which is consumed). Tokens go to `out` when given.
    bool code(std::vector<Token>* out, bool interpolation) {
        // Starts at 0 again for each interpolation, so that the parenthesis ending it is the one
        // met at depth 0.
        int depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            const char next = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
            if (c == '/' && next == '/') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
                continue;
            }
            if (c == '/' && next == '*') {
                if (!blockComment()) return false;
                continue;
            }
            // A `#` that leads to no quote, as in `#if`, starts no string and ends up as an
            // `other` token below.
            if (c == '"' || (c == '#' && hashesThenQuote())) {
                // begin is taken before string() moves past the hashes, so the token covers them
                // too. The end is known only once string() returns.
                Token token{Token::Kind::string, at_, 0, depth};
                if (!string(token)) return false;
                token.end = at_;
                if (out) out->push_back(token);
                continue;
            }
            if (isIdentifierByte(c)) {
                const std::size_t begin = at_;
                while (at_ < text_.size() && isIdentifierByte(text_[at_])) ++at_;
                if (out) out->push_back({Token::Kind::identifier, begin, at_, depth});
                continue;
            }
            if (c == '`') {
                // A quoted identifier reads as the name inside.
                const std::size_t close = text_.find('`', at_ + 1);
                if (close == std::string_view::npos) return false;
                if (out) out->push_back({Token::Kind::identifier, at_ + 1, close, depth});
                at_ = close + 1;
                continue;
            }
            if (c == '(' || c == '[' || c == '{') {
                if (out) out->push_back({Token::Kind::open, at_, at_ + 1, depth});
                ++depth;
                ++at_;
                continue;
            }
            if (c == ')' || c == ']' || c == '}') {
                // No bracket is open here, so the only closing one that fits is the parenthesis
                // that ends an interpolation.
                if (depth == 0) {
                    if (interpolation && c == ')') {
                        ++at_;
                        return true;
                    }
                    return false;
                }
                --depth;
                if (out) out->push_back({Token::Kind::close, at_, at_ + 1, depth});
                ++at_;
                continue;
            }
            if (c == ':' || c == ',') {
                if (out) out->push_back({c == ':' ? Token::Kind::colon : Token::Kind::comma, at_, at_ + 1, depth});
                ++at_;
                continue;
            }
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && out)
                out->push_back({Token::Kind::other, at_, at_ + 1, depth});
            ++at_;
        }
        // Running out of text is a success only for the manifest itself, with its brackets closed.
        // An interpolation has to return at its parenthesis above.
        return !interpolation && depth == 0;
    }

    // Only looks ahead: at_ stays on the first hash, where string() expects it.
    bool hashesThenQuote() const {
        std::size_t i = at_;
        while (i < text_.size() && text_[i] == '#') ++i;
        return i < text_.size() && text_[i] == '"';
    }

    // Block comments nest in Swift.
    bool blockComment() {
        int open = 0;
        while (at_ < text_.size()) {
            if (text_.compare(at_, 2, "/*") == 0) {
                ++open;
                at_ += 2;
            } else if (text_.compare(at_, 2, "*/") == 0) {
                at_ += 2;
                if (--open == 0) return true;
            } else {
                ++at_;
            }
        }
        return false;
    }

    // Moves at_ from the first hash or quote to just past the closing delimiter and fills in
    // hashes and plain; the caller sets the end.
    bool string(Token& token) {
        std::size_t hashes = 0;
        while (text_[at_] == '#') {
            ++hashes;
            ++at_;
        }
        const bool multiline = text_.compare(at_, 3, "\"\"\"") == 0;
        at_ += multiline ? 3 : 1;
        token.hashes = hashes;
        token.plain = !multiline;
        // A raw string closes and escapes only with its own number of hashes. With one hash `"#`
        // closes and `\#` escapes, so in `#"a"b"#` the inner quote is content.
        const std::string closing = std::string(multiline ? "\"\"\"" : "\"") + std::string(hashes, '#');
        const std::string escape = "\\" + std::string(hashes, '#');
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (!multiline && (c == '\n' || c == '\r')) return false;
            // Tested before the closing delimiter, so that an escaped quote is skipped as content
            // and doesn't end the literal.
            if (text_.compare(at_, escape.size(), escape) == 0) {
                at_ += escape.size();
                if (at_ >= text_.size()) return false;
                if (text_[at_] == '(') {
                    ++at_;
                    token.plain = false;
                    // Each interpolation is read by a call of its own: a
                    // manifest nested deeper than any person writes is not
                    // read, rather than read past the end of the stack.
                    if (++interpolations_ > kMostNestedInterpolations) return false;
                    // No token list is passed, so a `name:` inside an interpolation never reaches
                    // find.
                    const bool read = code(nullptr, true);
                    // The counter holds how many interpolations are open at once, not how many the
                    // text has: those side by side reuse the same level.
                    --interpolations_;
                    if (!read) return false;
                } else {
                    ++at_;
                }
                continue;
            }
            if (text_.compare(at_, closing.size(), closing) == 0) {
                at_ += closing.size();
                return true;
            }
            ++at_;
        }
        return false;
    }

    static constexpr int kMostNestedInterpolations = 64;

    std::string_view text_;
    std::size_t at_ = 0;
    int interpolations_ = 0;
};

// What a plain literal's contents say; none for an escape it doesn't know.
std::optional<std::string> decoded(std::string_view contents, std::size_t hashes) {
    // The marker includes the literal's hashes, so in `#"a\n"#` the backslash and the n stay two
    // ordinary characters.
    const std::string escape = "\\" + std::string(hashes, '#');
    std::string out;
    for (std::size_t i = 0; i < contents.size();) {
        if (contents.compare(i, escape.size(), escape) != 0) {
            out.push_back(contents[i++]);
            continue;
        }
        i += escape.size();
        if (i >= contents.size()) return std::nullopt;
        const char c = contents[i++];
        switch (c) {
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case '\'': out.push_back('\''); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '0': out.push_back('\0'); break;
            case 'u': {
                if (i >= contents.size() || contents[i] != '{') return std::nullopt;
                const std::size_t close = contents.find('}', i);
                // i is on the opening brace, so close - i is one more than the number of digits,
                // and one to eight digits pass. Eight hex digits just fill 32 bits, so scalar
                // can't overflow before its range is checked.
                if (close == std::string_view::npos || close == i + 1 || close - i > 9) return std::nullopt;
                char32_t scalar = 0;
                for (std::size_t k = i + 1; k < close; ++k) {
                    const char h = contents[k];
                    int digit = h >= '0' && h <= '9'   ? h - '0'
                                : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                       : -1;
                    if (digit < 0) return std::nullopt;
                    scalar = scalar * 16 + static_cast<char32_t>(digit);
                }
                // Surrogates and values above 0x10FFFF are not Unicode scalars and have no valid
                // UTF-8 form.
                if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
                qm::text::appendUTF8(out, scalar);
                i = close + 1;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace

namespace QMManifestName {

std::optional<Literal> find(std::string_view manifest) {
    const auto tokens = Lexer(manifest).tokens();
    if (!tokens) return std::nullopt;
    const auto& t = *tokens;
    auto spelled = [&](const Token& token) { return manifest.substr(token.begin, token.end - token.begin); };

    // The one call of the initialiser: `Package` right before "(", not a
    // member (".Package(") and not part of a longer name.
    std::optional<std::size_t> call;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i].kind != Token::Kind::identifier || spelled(t[i]) != "Package") continue;
        // The `open` kind also stands for `[` and `{`, so the byte itself is checked.
        if (t[i + 1].kind != Token::Kind::open || manifest[t[i + 1].begin] != '(') continue;
        // A member named so is something else; the module's own type may be named in full.
        if (i > 0 && t[i - 1].kind == Token::Kind::other && manifest[t[i - 1].begin] == '.' &&
            !(i > 1 && t[i - 2].kind == Token::Kind::identifier && spelled(t[i - 2]) == "PackageDescription" &&
              (i == 2 || t[i - 3].kind != Token::Kind::other || manifest[t[i - 3].begin] != '.')))
            continue;
        // With two calls it is unclear which one names the package. The loop therefore runs
        // through to the end instead of stopping at the first.
        if (call) return std::nullopt;
        call = i + 1;
    }
    if (!call) return std::nullopt;

    // Its own `name:` argument: a label directly inside its parentheses.
    const int inside = t[*call].depth + 1;
    // The call's closing parenthesis has depth inside - 1 and ends the loop, while tokens of
    // nested calls are deeper and are passed over. In `Package(name: "A", targets: [.target(name:
    // "B")])` at the top level inside is 1, and the second `name` has depth 3.
    for (std::size_t i = *call + 1; i < t.size() && t[i].depth >= inside; ++i) {
        if (t[i].depth != inside || t[i].kind != Token::Kind::identifier || spelled(t[i]) != "name") continue;
        // A label starts an argument.
        if (i != *call + 1 && t[i - 1].kind != Token::Kind::comma) continue;
        if (i + 3 >= t.size() || t[i + 1].kind != Token::Kind::colon) continue;
        const Token& value = t[i + 2];
        const Token& after = t[i + 3];
        // One plain literal, the whole argument.
        if (value.kind != Token::Kind::string || !value.plain) return std::nullopt;
        // The literal must be followed by a comma or by the call's own closing parenthesis. In
        // `name: "A" + suffix` it is only part of the argument, so there is no answer.
        const bool ends = (after.kind == Token::Kind::comma && after.depth == inside) ||
                          (after.kind == Token::Kind::close && after.depth == inside - 1);
        if (!ends) return std::nullopt;
        // Each side of the literal has the hashes and one quote. `#"App"#` is 7 bytes long and
        // open is 2, so 7 - 4 = 3 bytes of contents remain.
        const std::size_t open = value.hashes + 1;
        auto contents = manifest.substr(value.begin + open, value.end - value.begin - 2 * open);
        auto text = decoded(contents, value.hashes);
        if (!text) return std::nullopt;
        return Literal{value.begin, value.end, std::move(*text)};
    }
    return std::nullopt;
}

// The range from find covers quotes and hashes, so the old delimiters go with the old name and
// `literal` has to bring its own. It is put in as given, without escaping, and the rest of the
// manifest is copied byte for byte.
std::optional<std::string> replacing(std::string_view manifest, std::string_view literal) {
    const auto found = find(manifest);
    if (!found) return std::nullopt;
    std::string out(manifest.substr(0, found->begin));
    out += literal;
    out += manifest.substr(found->end);
    return out;
}

}  // namespace QMManifestName
