#include "Services/Mail/QMMailParser.hpp"

#include "Core/QMData.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Mail/QMMailText.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

using qm::mailtext::isBlank;
using qm::mailtext::lowercased;
using qm::mailtext::trimBlanks;

// ---- head and body ----------------------------------------------------------

struct HeadAndBody {
    std::string_view head;
    std::string_view body;
};

// The head ends at the first empty line, whichever break that line has (CR LF
// or LF alone) and whichever the lines above it have: a blank line further on,
// in the body, is the body's. A part without header fields starts with its
// blank line; a text without one is all head. The head leaves out the break
// of its last line.
HeadAndBody splitHeadAndBody(std::string_view text) {
    for (std::size_t lineStart = 0;;) {
        const std::string_view rest = text.substr(lineStart);
        const std::size_t blank = rest.starts_with('\n') ? 1 : rest.starts_with("\r\n") ? 2 : 0;
        if (blank) {
            std::string_view head = text.substr(0, lineStart == 0 ? 0 : lineStart - 1);
            if (head.ends_with('\r')) head.remove_suffix(1);
            return {head, rest.substr(blank)};
        }
        const std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) return {text, {}};
        lineStart = lineEnd + 1;
    }
}

// ---- parameters -------------------------------------------------------------

std::vector<std::string_view> splitParameters(std::string_view value) {
    std::vector<std::string_view> segments;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"')
            quoted = !quoted;
        else if (value[i] == ';' && !quoted) {
            segments.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    segments.push_back(value.substr(start));
    return segments;
}

std::optional<std::string> dispositionFilename(std::string_view disposition) {
    auto parsed = QMMailParser::parseContentType(disposition);
    if (auto it = parsed.params.find("filename"); it != parsed.params.end()) return it->second;
    return std::nullopt;
}

// ---- charsets ---------------------------------------------------------------

enum class Encoding { utf8, ascii, latin1, latin2, windows1252, utf16 };

// Every label of a charset decoded here names the same decoder: a label left
// to the system's converter would read differently (glibc's CP1252 refuses
// five bytes and knows no "x-cp1252"; its UTF16 reads a text without a
// byte-order mark little-endian). The labels of other charsets in the table
// that glibc alone knows read there as they read here.
Encoding stringEncoding(const std::optional<std::string>& charset) {
    if (!charset) return Encoding::utf8;
    const std::string name = lowercased(*charset);
    if (name == "utf-8" || name == "utf8") return Encoding::utf8;
    if (name == "us-ascii" || name == "ascii") return Encoding::ascii;
    if (name == "iso-8859-1" || name == "latin1" || name == "latin-1") return Encoding::latin1;
    if (name == "iso-8859-2") return Encoding::latin2;
    if (name == "windows-1252" || name == "cp1252" || name == "x-cp1252" || name == "ms-ansi" || name == "cswindows1252")
        return Encoding::windows1252;
    if (name == "utf-16" || name == "utf16" || name == "csutf16") return Encoding::utf16;
    return Encoding::utf8;
}

// A name iconv may be given: letters, digits and the punctuation of charset
// names, nothing longer than any registered name.
bool isCharsetName(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    });
}

std::size_t findIgnoringCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (qm::mailtext::equalsIgnoringCase(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Windows-1252 as Windows' own converter and browsers read it: 0x80–0x9F
// are the letters and signs Windows puts there, and the five bytes it leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the control characters
// of the same number; every other byte is the ISO 8859-1 character of its
// value. (glibc's CP1252 refuses those five bytes, and with them the whole
// text.) Every byte decodes.
std::string windows1252ToUTF8(std::string_view bytes) {
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        const char16_t scalar = c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c;
        if (scalar < 0x80) {
            out.push_back(static_cast<char>(scalar));
        } else if (scalar < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
            out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        }
    }
    return out;
}

// Converts with glibc's iconv; none when a byte sequence is invalid or
// incomplete in the source charset.
std::optional<std::string> iconvToUTF8(std::string_view bytes, const char* charset) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
        char* dst = out.data() + used;
        std::size_t outLeft = out.size() - used;
        std::size_t rc = inLeft ? iconv(cd, &in, &inLeft, &dst, &outLeft) : iconv(cd, nullptr, nullptr, &dst, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<std::size_t>(-1)) {
            if (inLeft == 0) {
                // Flush any shift state once the input is done.
                dst = out.data() + used;
                outLeft = out.size() - used;
                if (iconv(cd, nullptr, nullptr, &dst, &outLeft) == static_cast<std::size_t>(-1)) ok = false;
                used = out.size() - outLeft;
                break;
            }
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        ok = false;  // EILSEQ or EINVAL
        break;
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(used);
    return out;
}

std::optional<std::string> decodeAs(std::string_view bytes, Encoding encoding) {
    switch (encoding) {
        case Encoding::utf8:
            if (qm::text::isValidUTF8(bytes)) return std::string(bytes);
            return std::nullopt;
        case Encoding::ascii:
            for (unsigned char c : bytes)
                if (c >= 0x80) return std::nullopt;
            return std::string(bytes);
        case Encoding::latin1:
            return latin1ToUTF8(bytes);
        case Encoding::latin2:
            return iconvToUTF8(bytes, "ISO-8859-2");
        case Encoding::windows1252:
            return windows1252ToUTF8(bytes);
        case Encoding::utf16:
            // With a byte-order mark as it says; without one, big-endian.
            if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) return iconvToUTF8(bytes, "UTF-16");
            return iconvToUTF8(bytes, "UTF-16BE");
    }
    return std::nullopt;
}

// ---- base64 bodies -----------------------------------------------------------

// A byte's meaning in a base64 body: its value in the alphabet, or one of these.
constexpr unsigned char kSkipped = 64;  // ASCII white space
constexpr unsigned char kPadding = 65;  // '='
constexpr unsigned char kInvalid = 66;  // any other ASCII byte
constexpr unsigned char kNonASCII = 67;  // the first byte of a longer scalar, or a malformed one

constexpr std::array<unsigned char, 256> kBase64Values = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c < 0x80 ? kInvalid : kNonASCII;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) table[static_cast<unsigned char>(c)] = kSkipped;
    table['='] = kPadding;
    return table;
}();

// For quads of alphabet characters: each character's bits already in place
// in the three little-endian output bytes, so that a quad is four lookups
// ORed together; anything else sets the top byte.
struct QuadTables {
    std::array<std::uint32_t, 256> at[4];
};
static_assert(std::endian::native == std::endian::little, "the quad tables hold little-endian bytes");
constexpr QuadTables kQuadTables = [] {
    QuadTables tables{};
    for (int c = 0; c < 256; ++c) {
        const std::uint32_t v = kBase64Values[c];
        if (v >= 64) {
            for (auto& table : tables.at) table[c] = 0xFF000000u;
            continue;
        }
        tables.at[0][c] = v << 2;
        tables.at[1][c] = v >> 4 | (v & 0x0F) << 12;
        tables.at[2][c] = (v >> 2) << 8 | (v & 0x03) << 22;
        tables.at[3][c] = v << 16;
    }
    return tables;
}();

// The body with its white space (any Unicode white space) left out, padded
// with '=' to a whole number of quads and decoded strictly: padding only at
// the end of the last quad, nothing outside the alphabet. Empty when that
// fails. One pass, writing straight into the result.
std::string decodeBase64Body(std::string_view body) {
    std::string out(body.size() / 4 * 3 + 3, '\0');
    char* dst = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(body.data());
    const std::size_t size = body.size();
    std::uint32_t held = 0;   // the sextets of the quad being read
    int heldCount = 0;        // how many
    std::size_t padding = 0;  // '=' seen; only white space and '=' may follow one
    std::size_t i = 0;
    while (i < size) {
        if (heldCount == 0 && padding == 0) {
            // Whole quads in a row: the lines of a body.
            // (The four bytes stored go one past the quad's three; the result
            // has room for that and the next quad or the end writes over it.)
            while (i + 4 <= size) {
                const std::uint32_t v = kQuadTables.at[0][in[i]] | kQuadTables.at[1][in[i + 1]] |
                                        kQuadTables.at[2][in[i + 2]] | kQuadTables.at[3][in[i + 3]];
                if (v & 0xFF000000u) break;
                std::memcpy(dst, &v, 4);
                dst += 3;
                i += 4;
            }
            if (i == size) break;
        }
        const unsigned char value = kBase64Values[in[i]];
        if (value < 64) {
            if (padding) return {};
            held = held << 6 | value;
            if (++heldCount == 4) {
                dst[0] = static_cast<char>(held >> 16);
                dst[1] = static_cast<char>(held >> 8);
                dst[2] = static_cast<char>(held);
                dst += 3;
                held = 0;
                heldCount = 0;
            }
            ++i;
        } else if (value == kSkipped) {
            ++i;
        } else if (value == kPadding) {
            ++padding;
            ++i;
        } else if (value == kNonASCII) {
            const auto scalar = qm::text::decodeScalar(body, i);
            if (!scalar.valid || !qm::text::isWhitespace(scalar.value)) return {};
            i += scalar.length;
        } else {
            return {};
        }
    }
    // The last quad once padded: two or three sextets and padding up to four.
    if (heldCount == 2 && padding <= 2) {
        *dst++ = static_cast<char>(held >> 4);
    } else if (heldCount == 3 && padding <= 1) {
        *dst++ = static_cast<char>(held >> 10);
        *dst++ = static_cast<char>(held >> 2);
    } else if (heldCount != 0 || padding != 0) {
        return {};
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

// ---- encoded words ----------------------------------------------------------

struct EncodedWord {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view charset;
    char encoding = 'Q';
    std::string_view payload;
};

// The first "=?charset?B|Q?text?=" at or after `from`. Each candidate is
// looked at only up to its third question mark, so the search is linear.
std::optional<EncodedWord> findEncodedWord(std::string_view text, std::size_t from) {
    std::size_t at = from;
    while ((at = text.find("=?", at)) != std::string_view::npos) {
        const std::size_t charsetStart = at + 2;
        const std::size_t q1 = text.find('?', charsetStart);
        if (q1 == std::string_view::npos) return std::nullopt;
        if (q1 > charsetStart && q1 + 2 < text.size() && std::string_view("BbQq").find(text[q1 + 1]) != std::string_view::npos &&
            text[q1 + 2] == '?') {
            const std::size_t payloadStart = q1 + 3;
            const std::size_t q3 = text.find('?', payloadStart);
            if (q3 == std::string_view::npos) return std::nullopt;
            if (q3 + 1 < text.size() && text[q3 + 1] == '=')
                return EncodedWord{at, q3 + 2, text.substr(charsetStart, q1 - charsetStart), text[q1 + 1],
                                   text.substr(payloadStart, q3 - payloadStart)};
        }
        at += 1;
    }
    return std::nullopt;
}

std::string decodeWord(const EncodedWord& word) {
    std::string bytes;
    if (word.encoding == 'B' || word.encoding == 'b') {
        bytes = qm::base64::decode(word.payload).value_or(std::string());
    } else {
        std::string underscored(word.payload);
        for (char& c : underscored)
            if (c == '_') c = ' ';
        bytes = QMMailParser::decodeQuotedPrintable(underscored);
    }
    return QMMailParser::decodeText(bytes, std::string(word.charset));
}

// Removes white-space scalars from the end of UTF-8 text.
void dropTrailingWhitespace(std::string& text) {
    for (;;) {
        if (text.empty()) return;
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto scalar = qm::text::decodeScalar(text, start);
        if (!scalar.valid || start + scalar.length != text.size() || !qm::text::isWhitespace(scalar.value)) return;
        text.resize(start);
    }
}

// ---- multipart --------------------------------------------------------------

// The parts between the delimiter lines, as views into `body`: every byte
// between the line that opens a part and the line break before the next
// delimiter line, which belongs to that delimiter (CR LF, or LF alone where
// the message breaks its lines so; a CR of the part's own before it stays).
// Only the lines that begin with the delimiter are looked at.
std::vector<std::string_view> splitMultipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    const std::string closeDelimiter = delimiter + "--";
    std::vector<std::string_view> parts;
    bool inside = false;
    // Whether the line that opened the part ends with CR LF.
    bool breaksWithCRLF = false;
    std::size_t partStart = 0;
    std::size_t lineStart = 0;
    for (std::size_t from = 0; (lineStart = body.find(delimiter, from)) != std::string_view::npos;) {
        from = lineStart + 1;
        if (lineStart > 0 && body[lineStart - 1] != '\n') continue;
        std::size_t lineEnd = body.find('\n', lineStart);
        const bool last = lineEnd == std::string_view::npos;
        if (last) lineEnd = body.size();
        std::string_view line = body.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool isDelimiter = line == delimiter;
        const bool isClose = !isDelimiter && line == closeDelimiter;
        if (!isDelimiter && !isClose) continue;
        if (inside) {
            // From partStart up to the line break before this line.
            std::size_t partEnd = lineStart > partStart ? lineStart - 1 : partStart;
            if (breaksWithCRLF && partEnd > partStart && body[partEnd - 1] == '\r') --partEnd;
            parts.push_back(body.substr(partStart, partEnd - partStart));
        }
        if (isClose || last) return parts;
        inside = true;
        breaksWithCRLF = lineEnd > lineStart && body[lineEnd - 1] == '\r';
        partStart = lineEnd + 1;
        from = partStart;
    }
    return parts;  // an unterminated last part is dropped
}

// ---- parts ------------------------------------------------------------------

struct Result {
    std::optional<std::string> textBody;
    std::optional<std::string> htmlBody;
    std::vector<QMMailAttachment> attachments;
};

std::optional<std::string> parameter(const QMMailParser::ContentType& type, const std::string& name) {
    if (auto it = type.params.find(name); it != type.params.end()) return it->second;
    return std::nullopt;
}

// With `bodies` false the part's content is decoded only where it decides
// whether the part is listed as an attachment; bodies and bytes stay empty.
void processPart(std::string_view part, Result& result, int depth, bool bodies) {
    const auto [head, body] = splitHeadAndBody(part);
    const auto headers = QMMailParser::parseHeaders(head);
    const auto type = QMMailParser::parseContentType(QMMailParser::headerValue("Content-Type", headers).value_or("text/plain"));
    const std::string transferEncoding =
        lowercased(trimBlanks(QMMailParser::headerValue("Content-Transfer-Encoding", headers).value_or("7bit")));
    const std::string disposition = QMMailParser::headerValue("Content-Disposition", headers).value_or("");

    if (type.mime.starts_with("multipart/") && depth < QMMailParser::maxMultipartDepth) {
        if (auto boundary = parameter(type, "boundary")) {
            for (auto child : splitMultipart(body, *boundary)) {
                if (!bodies && result.attachments.size() >= QMMailParser::listEntryAttachmentsAtMost) return;
                processPart(child, result, depth + 1, bodies);
            }
            return;
        }
    }

    std::optional<std::string> filename = parameter(type, "name");
    if (!filename) filename = dispositionFilename(disposition);
    const bool isAttachmentPart = lowercased(disposition).find("attachment") != std::string::npos;
    const bool isText = type.mime.starts_with("text/");
    const bool named = filename && (isAttachmentPart || !isText);
    if (!bodies && (named || isText)) {
        if (named)
            result.attachments.push_back(
                QMMailAttachment{QMUUID::random(), QMMailParser::decodeEncodedWords(*filename), type.mime, QMData{}});
        return;
    }
    std::string bytes = QMMailParser::decodeBody(body, transferEncoding);

    if (named) {
        result.attachments.push_back(
            QMMailAttachment{QMUUID::random(), QMMailParser::decodeEncodedWords(*filename), type.mime, QMData{std::move(bytes)}});
        return;
    }
    if (type.mime == "text/html") {
        if (!result.htmlBody) result.htmlBody = QMMailParser::decodeText(bytes, parameter(type, "charset"));
        return;
    }
    if (isText) {
        if (!result.textBody) result.textBody = QMMailParser::decodeText(bytes, parameter(type, "charset"));
        return;
    }
    if (bytes.empty()) return;
    if (!bodies) bytes.clear();
    result.attachments.push_back(QMMailAttachment{QMUUID::random(), "attachment", type.mime, QMData{std::move(bytes)}});
}

void collectContentParts(std::string_view part, std::vector<QMMailParser::ContentPart>& found, int depth) {
    const auto [head, body] = splitHeadAndBody(part);
    const auto headers = QMMailParser::parseHeaders(head);
    const auto type = QMMailParser::parseContentType(QMMailParser::headerValue("Content-Type", headers).value_or("text/plain"));
    if (type.mime.starts_with("multipart/") && depth < QMMailParser::maxMultipartDepth) {
        if (auto boundary = parameter(type, "boundary")) {
            for (auto child : splitMultipart(body, *boundary)) collectContentParts(child, found, depth + 1);
            return;
        }
    }
    auto id = QMMailParser::headerValue("Content-ID", headers);
    if (!id) return;
    std::string_view name = trimBlanks(*id);
    if (name.size() >= 2 && name.front() == '<' && name.back() == '>') name = trimBlanks(name.substr(1, name.size() - 2));
    if (name.empty()) return;
    const std::string transferEncoding =
        lowercased(trimBlanks(QMMailParser::headerValue("Content-Transfer-Encoding", headers).value_or("7bit")));
    found.push_back({std::string(name), type.mime, QMMailParser::decodeBody(body, transferEncoding)});
}

// ---- dates ------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kWeekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};

class DateCursor {
public:
    explicit DateCursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // At least `least` spaces or tabs.
    bool spaces(int least) {
        int n = 0;
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_, ++n;
        return n >= least;
    }
    std::optional<int> digits(int least, int most) {
        int value = 0, n = 0;
        while (n < most && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_, ++n;
        }
        if (n < least) return std::nullopt;
        return value;
    }
    // The index of a three-letter name in the table, any case.
    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& table) {
        if (pos_ + 3 > text_.size()) return std::nullopt;
        const std::string word = lowercased(text_.substr(pos_, 3));
        for (std::size_t i = 0; i < N; ++i)
            if (table[i] == word) {
                pos_ += 3;
                return static_cast<int>(i);
            }
        return std::nullopt;
    }
    // A numeric offset (+0200, -05:30) or GMT, UTC, UT, Z; in seconds east.
    std::optional<int> zone() {
        for (std::string_view utc : {"GMT", "UTC", "UT", "Z"})
            if (text_.substr(pos_).starts_with(utc)) {
                pos_ += utc.size();
                return 0;
            }
        if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) return std::nullopt;
        const int sign = text_[pos_++] == '-' ? -1 : 1;
        auto hours = digits(2, 2);
        if (!hours) return std::nullopt;
        literal(':');
        auto minutes = digits(2, 2);
        if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
        return sign * (*hours * 3600 + *minutes * 60);
    }
    // A trailing comment such as "(CEST)".
    void comment() {
        std::size_t save = pos_;
        spaces(0);
        if (literal('(')) {
            auto close = text_.find(')', pos_);
            if (close != std::string_view::npos && close + 1 == text_.size()) {
                pos_ = text_.size();
                return;
            }
        }
        pos_ = save;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<QMDate> parseDatePattern(std::string_view text, bool withWeekday) {
    DateCursor c(text);
    if (withWeekday) {
        if (!c.name(kWeekdays) || !c.literal(',')) return std::nullopt;
        c.spaces(0);
    }
    auto day = c.digits(1, 2);
    if (!day || !c.spaces(1)) return std::nullopt;
    auto month = c.name(kMonths);
    if (!month || !c.spaces(1)) return std::nullopt;
    auto year = c.digits(4, 4);
    if (!year || !c.spaces(1)) return std::nullopt;
    auto hour = c.digits(1, 2);
    if (!hour || !c.literal(':')) return std::nullopt;
    auto minute = c.digits(2, 2);
    if (!minute || !c.literal(':')) return std::nullopt;
    auto second = c.digits(2, 2);
    if (!second || !c.spaces(1)) return std::nullopt;
    auto offset = c.zone();
    if (!offset) return std::nullopt;
    c.comment();
    if (!c.atEnd()) return std::nullopt;
    const int m = *month + 1;
    if (*day < 1 || *day > daysInMonth(*year, m) || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::int64_t seconds =
        daysFromCivil(*year, static_cast<unsigned>(m), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 + *minute * 60 +
        *second - *offset;
    return QMDate(std::chrono::seconds(seconds));
}

}  // namespace

// ---- public -------------------------------------------------------------------

namespace {

// The message's id is `id`, or a new one when none is given.
QMMailMessage parseMessage(const std::string& raw, const std::string& envelopeFrom, QMDate receivedAt, bool bodies,
                           const QMUUID* id = nullptr) {
    using P = QMMailParser;
    const auto head = P::head(raw);
    // A head of 8-bit bytes reads in the charset the message declares, as its source does.
    auto headers = P::parseHeaders(head, qm::text::isValidUTF8(head) ? std::nullopt : P::declaredCharset(raw));
    Result result;
    processPart(raw, result, 0, bodies);

    QMMailMessage message;
    message.id = id ? *id : QMUUID::random();
    message.receivedAt = P::parseDate(P::headerValue("Date", headers)).value_or(receivedAt);
    message.envelopeFrom = envelopeFrom;
    message.from = P::decodeEncodedWords(P::headerValue("From", headers).value_or(""));
    message.to = P::splitAddresses(P::headerValue("To", headers));
    message.cc = P::splitAddresses(P::headerValue("Cc", headers));
    message.subject = P::decodeEncodedWords(P::headerValue("Subject", headers).value_or(""));
    message.attachments = std::move(result.attachments);
    message.sizeBytes = static_cast<std::int64_t>(raw.size());
    if (bodies) {
        message.textBody = std::move(result.textBody);
        message.htmlBody = std::move(result.htmlBody);
        message.headers = std::move(headers);
    }
    return message;
}

}  // namespace

QMMailMessage QMMailParser::parse(const std::string& raw, const std::string& envelopeFrom, QMDate receivedAt) {
    auto message = parseMessage(raw, envelopeFrom, receivedAt, true);
    message.raw = raw;
    return message;
}

QMMailMessage QMMailParser::parse(std::string&& raw, const std::string& envelopeFrom, QMDate receivedAt) {
    auto message = parseMessage(raw, envelopeFrom, receivedAt, true);
    message.raw = std::move(raw);
    return message;
}

QMMailMessage QMMailParser::parse(std::string&& raw, const std::string& envelopeFrom, QMDate receivedAt,
                                  const QMUUID& id) {
    auto message = parseMessage(raw, envelopeFrom, receivedAt, true, &id);
    message.raw = std::move(raw);
    return message;
}

QMMailMessage QMMailParser::parseListEntry(const std::string& raw, const std::string& envelopeFrom, QMDate receivedAt) {
    return parseMessage(raw, envelopeFrom, receivedAt, false);
}

std::vector<QMMailParser::ContentPart> QMMailParser::contentParts(const std::string& raw) {
    std::vector<ContentPart> found;
    collectContentParts(raw, found, 0);
    return found;
}

namespace {

// A header value of 8-bit bytes that are not UTF-8, read in `charset` where
// that reads the value's ASCII as ASCII (not UTF-16 or EBCDIC), else as
// ISO 8859-1: no byte is lost.
std::string headerText(std::string_view value, const std::optional<std::string>& charset) {
    if (charset) {
        const auto high = std::find_if(value.begin(), value.end(), [](char c) { return (c & 0x80) != 0; });
        const auto ascii = value.substr(0, static_cast<std::size_t>(high - value.begin()));
        auto text = QMMailParser::decodeText(value, charset);
        if (text.starts_with(ascii)) return text;
    }
    return latin1ToUTF8(value);
}

}  // namespace

std::string_view QMMailParser::head(std::string_view text) { return splitHeadAndBody(text).head; }

std::vector<QMMailHeader> QMMailParser::parseHeaders(std::string_view head, const std::optional<std::string>& charset) {
    std::vector<QMMailHeader> headers;
    std::size_t start = 0;
    while (start <= head.size()) {
        std::size_t end = head.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = head.size();
        std::string_view line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
                headers.back().value += ' ';
                headers.back().value += trimBlanks(line);
            } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
                headers.push_back(
                    QMMailHeader{std::string(trimBlanks(line.substr(0, colon))), std::string(trimBlanks(line.substr(colon + 1)))});
            }
        }
        if (last) break;
        start = end + 1;
    }
    // Header fields are ASCII or UTF-8; 8-bit bytes of another charset (a
    // mailer writing the subject in the body's charset) are read in it.
    const bool plain = std::all_of(headers.begin(), headers.end(), [](const QMMailHeader& header) {
        return qm::text::isValidUTF8(header.name) && qm::text::isValidUTF8(header.value);
    });
    if (plain) return headers;
    std::optional<std::string> declared;
    if (const auto type = headerValue("Content-Type", headers); type && qm::text::isValidUTF8(*type))
        declared = parameter(parseContentType(*type), "charset");
    if (!declared || !isCharsetName(*declared)) declared = charset;
    for (auto& header : headers) {
        if (!qm::text::isValidUTF8(header.name)) header.name = latin1ToUTF8(header.name);
        if (!qm::text::isValidUTF8(header.value)) header.value = headerText(header.value, declared);
    }
    return headers;
}

std::optional<std::string> QMMailParser::headerValue(std::string_view name, const std::vector<QMMailHeader>& headers) {
    for (const auto& header : headers)
        if (qm::mailtext::equalsIgnoringCase(header.name, name)) return header.value;
    return std::nullopt;
}

QMMailParser::ContentType QMMailParser::parseContentType(std::string_view value) {
    ContentType type;
    const auto segments = splitParameters(value);
    type.mime = lowercased(trimBlanks(segments[0]));
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto equals = segments[i].find('=');
        if (equals == std::string_view::npos) continue;
        std::string key = lowercased(trimBlanks(segments[i].substr(0, equals)));
        std::string_view parameterValue = trimBlanks(segments[i].substr(equals + 1));
        if (parameterValue.size() >= 2 && parameterValue.front() == '"' && parameterValue.back() == '"')
            parameterValue = parameterValue.substr(1, parameterValue.size() - 2);
        type.params[std::move(key)] = std::string(parameterValue);
    }
    return type;
}

std::string QMMailParser::decodeEncodedWords(std::string_view text) {
    if (text.find("=?") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool afterEncodedWord = false;
    std::size_t pos = 0;
    auto next = findEncodedWord(text, 0);
    while (pos < text.size()) {
        if (!next) {
            out.append(text.substr(pos));
            break;
        }
        if (next->start == pos) {
            if (afterEncodedWord) dropTrailingWhitespace(out);
            out += decodeWord(*next);
            pos = next->end;
            afterEncodedWord = true;
            next = findEncodedWord(text, pos);
            continue;
        }
        auto scalar = qm::text::decodeScalar(text, pos);
        out.append(text.substr(pos, scalar.length));
        afterEncodedWord = afterEncodedWord && scalar.valid && qm::text::isWhitespace(scalar.value);
        pos += scalar.length;
    }
    return out;
}

std::string QMMailParser::decodeBody(std::string_view body, std::string_view transferEncoding) {
    if (transferEncoding == "base64") return decodeBase64Body(body);
    if (transferEncoding == "quoted-printable") return decodeQuotedPrintable(body);
    return std::string(body);
}

std::string QMMailParser::decodeQuotedPrintable(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Bytes of any scalar up to the next '=' pass as they stand.
        const std::size_t equals = std::min(text.find('=', i), text.size());
        out.append(text.substr(i, equals - i));
        i = equals;
        if (i == text.size()) break;
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            i += 2;
        } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            i += 3;
        } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 3;
        } else {
            out.push_back('=');
            i += 1;
        }
    }
    return out;
}

std::string QMMailParser::decodeText(std::string_view bytes, const std::optional<std::string>& charset) {
    const auto encoding = stringEncoding(charset);
    // Any other charset the system's converter knows (Shift_JIS, EUC-KR, KOI8-R, …).
    if (charset && encoding == Encoding::utf8 && isCharsetName(*charset) && lowercased(*charset) != "utf-8" &&
        lowercased(*charset) != "utf8")
        if (auto text = iconvToUTF8(bytes, charset->c_str())) return *text;
    if (auto text = decodeAs(bytes, encoding)) return *text;
    if (qm::text::isValidUTF8(bytes)) return std::string(bytes);
    return latin1ToUTF8(bytes);
}

QMMailMessage QMMailParser::withRawText(QMMailMessage message) {
    if (!qm::text::isValidUTF8(message.raw)) message.raw = rawText(message.raw);
    return message;
}

std::optional<std::string> QMMailParser::declaredCharset(std::string_view raw) {
    // The message's own, else that of its first part that names one.
    std::string_view rest = raw;
    for (int parts = 0; parts < 64 && !rest.empty(); ++parts) {
        const auto at = findIgnoringCase(rest, "charset=");
        if (at == std::string_view::npos) return std::nullopt;
        auto value = rest.substr(at + 8);
        if (value.starts_with('"')) value.remove_prefix(1);
        const auto end = value.find_first_of("\"; \t\r\n");
        const std::string name(value.substr(0, end));
        if (isCharsetName(name)) return name;
        rest = value;
    }
    return std::nullopt;
}

std::string QMMailParser::rawText(std::string_view raw) {
    if (qm::text::isValidUTF8(raw)) return std::string(raw);
    if (auto charset = declaredCharset(raw)) {
        // The charset is the body's; the header above it is ASCII, which a
        // charset that doesn't read ASCII as ASCII (UTF-16, EBCDIC) would
        // turn into other letters: such a reading is not the message's.
        const auto head = raw.substr(0, raw.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 \t\r\n:;=,.-"));
        auto text = decodeText(raw, charset);
        // decodeText's last resort reads every byte as ISO 8859-1, as below.
        if (text.starts_with(head)) return text;
    }
    return latin1ToUTF8(raw);
}

std::vector<std::string> QMMailParser::splitAddresses(const std::optional<std::string>& value) {
    std::vector<std::string> entries;
    if (!value || value->empty()) return entries;
    std::string_view rest(*value);
    for (;;) {
        const auto comma = rest.find(',');
        std::string_view segment = rest.substr(0, comma);
        if (!segment.empty()) {
            std::string entry = decodeEncodedWords(trimBlanks(segment));
            if (!entry.empty()) entries.push_back(std::move(entry));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return entries;
}

std::optional<QMDate> QMMailParser::parseDate(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view text = trimBlanks(*value);
    if (auto date = parseDatePattern(text, true)) return date;
    return parseDatePattern(text, false);
}
