/*
 * Checks processQuery directly, without sockets, against two sources of truth: the pinned answer
 * table and referenceAnswer, a simple parser written out here. The table fixes the bytes and the
 * name passed to the lookup, while the reference supplies answers for the many cut and altered
 * queries that the table does not list. Recorded wraps a server whose lookup notes each name it is
 * asked for. Its io_context is never run, since processQuery is an ordinary call.
 */
#include "Services/Network/QMDNSServer.hpp"

#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Text/QMText.hpp"
#include "DNSAnswerTable.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace dns = qmtest::dns;

namespace {

// The answers as the responder first gave them, built the plain way (a string per
// name, per label and per answer): the reference the fast path must match byte for
// byte on inputs the table does not list.
std::string referenceAnswer(std::string_view query, const std::function<bool(const std::string&)>& lookup) {
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(query[at]) << 8) |
                                          static_cast<unsigned char>(query[at + 1]));
    };
    auto header = [&](std::uint16_t flags, int questions, int answers) {
        std::string out;
        // The id is echoed once two bytes exist and is 0 for anything shorter.
        std::uint16_t id = query.size() >= 2 ? u16(0) : 0;
        for (int v : {int(id), int(flags), questions, answers, 0, 0}) {
            out += static_cast<char>(v >> 8);
            out += static_cast<char>(v & 0xFF);
        }
        return out;
    };
    // The checks run in a fixed order, and the first that fails decides the answer. A response
    // (top flag bit set) gets nothing at all, so two responders cannot keep answering each other.
    if (query.size() < 12) return header(0x8181, 0, 0);
    auto flags = u16(2);
    if (flags & 0x8000) return {};
    // The opcode bits are copied into the reply beside response code 4: flags 0x1000 give 0x9184.
    if (flags & 0x7800) return header(static_cast<std::uint16_t>(0x8184 | (flags & 0x7800)), 0, 0);
    if (u16(4) != 1) return header(0x8181, 0, 0);
    std::string name;
    std::optional<std::size_t> end;
    for (std::size_t at = 12; !end;) {
        // A name that runs off the end without a zero byte stops here, and the check for 4 more
        // bytes below then always turns it into a format error.
        if (at >= query.size()) {
            end = query.size();
            break;
        }
        auto length = static_cast<unsigned char>(query[at]);
        if (length == 0) end = at + 1;
        else if (length >= 192) {
            // A length byte of 192 or more is a two-byte pointer. It ends the name without being
            // followed, so only the labels before it are judged.
            if (at + 1 >= query.size()) return header(0x8181, 0, 0);
            end = at + 2;
        } else {
            // Values from 64 to 191 also land here and are read as ordinary label lengths, which
            // matters for the altered bytes 0x40, 0x80 and 0xBF.
            if (at + 1 + length > query.size()) return header(0x8181, 0, 0);
            if (at != 12) name += '.';
            name += qm::decodeUTF8Lossy(query.substr(at + 1, length));
            at += 1 + length;
        }
    }
    if (query.size() < *end + 4) return header(0x8181, 0, 0);
    // For "late.test" the name takes 11 bytes from offset 12, so *end is 23 and the echoed
    // question is 15 bytes long.
    auto question = std::string(query.substr(12, *end + 4 - 12));
    auto lowered = qm::text::asciiLowercased(name);
    // The dot matters: "mytest" is a name error, while "test" alone is accepted.
    if (!(lowered.ends_with(".test") || lowered == "test")) return header(0x8183, 1, 0) + question;
    // Other types or classes get success with no answer record, and the lookup is not asked.
    if (u16(*end) != 1 || u16(*end + 2) != 1) return header(0x8180, 1, 0) + question;
    bool served = !lookup || lookup(lowered);
    return header(0x8180, 1, 1) + question + std::string(query.substr(12, *end - 12)) +
           dns::raw({0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, served ? 86 : 1});
}

struct Recorded {
    boost::asio::io_context context;
    std::vector<std::string> asked;
    // Declared last because it uses the context and its lookup writes to asked, so both must be
    // built before it and outlive it.
    std::shared_ptr<QMDNSServer> server = std::make_shared<QMDNSServer>(
        context.get_executor(), 0, [this](const std::string& name) {
            asked.push_back(name);
            return dns::tableLookup(name);
        });
};

}  // namespace

TEST(QMDNSServerAnswerTableTests, EachQueryGetsItsExactAnswerAndLooksUpItsName) {
    Recorded responder;
    for (const auto& c : dns::answerCases()) {
        responder.asked.clear();
        EXPECT_EQ(dns::toHex(responder.server->processQuery(c.query)), c.answerHex) << c.name;
        // An empty lookedUp means that the lookup must not be called at all; otherwise it must be
        // called exactly once.
        std::vector<std::string> expected;
        if (!c.lookedUp.empty()) expected.push_back(c.lookedUp);
        EXPECT_EQ(responder.asked, expected) << c.name;
    }
}

// Every table query cut at every length, and with each of its first bytes replaced
// by values that mean something to a name reader (end, pointer, extended label,
// long label, upper case, a dot, invalid UTF-8).
TEST(QMDNSServerAnswerTableTests, CutAndAlteredQueriesAnswerAsTheReference) {
    Recorded responder;
    std::function<bool(const std::string&)> lookup = dns::tableLookup;
    const unsigned char replacements[] = {0x00, 0x01, 0x04, 0x05, 0x3F, 0x40, 0x80, 0xBF,
                                          0xC0, 0xFF, 'T', 't', '.', 0xC3, 0x81};
    auto check = [&](const std::string& query, const std::string& what) {
        // A failed ASSERT leaves only this lambda, so the loops carry on and report each further
        // mismatch.
        ASSERT_EQ(dns::toHex(responder.server->processQuery(query)), dns::toHex(referenceAnswer(query, lookup))) << what;
    };
    for (const auto& c : dns::answerCases()) {
        for (std::size_t length = 0; length <= c.query.size(); ++length)
            check(c.query.substr(0, length), std::string(c.name) + " cut to " + std::to_string(length));
        // Forty bytes cover the 12-byte header and the next 28, where the name begins. Limiting it
        // keeps the 15 replacements per position affordable.
        for (std::size_t at = 0; at < std::min<std::size_t>(c.query.size(), 40); ++at)
            for (auto value : replacements) {
                auto altered = c.query;
                altered[at] = static_cast<char>(value);
                check(altered, std::string(c.name) + " byte " + std::to_string(at) + " = " + std::to_string(value));
            }
    }
}

TEST(QMDNSServerAnswerTableTests, WithoutALookupEveryTestNameIsServed) {
    boost::asio::io_context context;
    auto server = std::make_shared<QMDNSServer>(context.get_executor(), 0, nullptr);
    for (const auto& c : dns::answerCases())
        EXPECT_EQ(dns::toHex(server->processQuery(c.query)), dns::toHex(referenceAnswer(c.query, nullptr))) << c.name;
    server->setServedHostnameLookup(dns::tableLookup);
    for (const auto& c : dns::answerCases()) EXPECT_EQ(dns::toHex(server->processQuery(c.query)), c.answerHex) << c.name;
}
