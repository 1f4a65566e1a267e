/*
 * Fixes the frame layout, a four-byte big-endian length followed by the body, and the limit of
 * 4,194,304 bytes that holds in both directions. Encoding refuses a body over the limit, and
 * reading a header refuses a declared length over it, each with its own text. Small helpers build
 * raw bytes and turn a thrown error into a value the tests can compare.
 */
#include "ProtocolTestSupport.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMDaemonFraming.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes a list because a string built from a literal would stop at the first zero byte, and most
// headers here start with one.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// The error the call throws, or none.
template <class F>
std::optional<QMDaemonError> daemonErrorOf(F&& call) {
    // Only QMDaemonError becomes a value; any other exception passes through and fails the test.
    try {
        call();
    } catch (const QMDaemonError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

TEST(DaemonFraming, HeaderIsBigEndianLengthThenBody) {
    EXPECT_EQ(qm::frame::encode("{}"), bytes({0, 0, 0, 2}) + "{}");
    EXPECT_EQ(qm::frame::encode(std::string(256, 'x')).substr(0, 4), bytes({0x00, 0x00, 0x01, 0x00}));
    // 0x010203 puts three different values in the header, so a swapped pair of bytes would show.
    EXPECT_EQ(qm::frame::encode(std::string(0x010203, 'x')).substr(0, 4), bytes({0x00, 0x01, 0x02, 0x03}));
    EXPECT_EQ(qm::frame::encode(""), bytes({0, 0, 0, 0}));
}

TEST(DaemonFraming, HeaderExamples) {
    struct Case {
        std::string header;
        std::optional<std::size_t> length;  // none: refused as oversize
    };
    // 00 40 00 00 is 4,194,304 and still passes, while one more is refused. The first header also
    // fixes the byte order: 00 00 01 00 is 256, but would be 65,536 if read from the other end.
    const Case cases[] = {
        {bytes({0x00, 0x00, 0x01, 0x00}), 256},
        {bytes({0x00, 0x40, 0x00, 0x00}), 4'194'304},
        {bytes({0x00, 0x40, 0x00, 0x01}), std::nullopt},
        {bytes({0xff, 0xff, 0xff, 0xff}), std::nullopt},
        {bytes({0x00, 0x00, 0x00, 0x00}), 0},
        {bytes({0x01, 0x02, 0x03, 0x04}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length ? std::to_string(*c.length) : "oversize");
        if (c.length) {
            EXPECT_EQ(qm::frame::bodyLength(c.header), *c.length);
        } else {
            // Only the header is passed in, so an oversize frame is refused before its body is
            // needed.
            auto error = daemonErrorOf([&] { qm::frame::bodyLength(c.header); });
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, QMDaemonError::operationFailed("Declared frame length exceeds maximum size."));
        }
    }
}

TEST(DaemonFraming, HeadersOfOtherSizesAreMalformed) {
    // Too short and too long are both refused. The error is invalidResponse, which keeps a broken
    // header apart from a well-formed one that declares too much.
    for (std::size_t size : {0, 3, 5}) {
        SCOPED_TRACE(size);
        auto error = daemonErrorOf([&] { qm::frame::bodyLength(std::string(size, '\0')); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, QMDaemonError::invalidResponse());
    }
}

TEST(DaemonFraming, LargestBodyPassesBothWaysAndOneMoreByteIsRefused) {
    const std::string largest(4'194'304, 'a');
    auto frame = qm::frame::encode(largest);
    ASSERT_EQ(frame.size(), 4 + largest.size());
    EXPECT_EQ(qm::frame::bodyLength(std::string_view(frame).substr(0, 4)), largest.size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two bodies of four
    // megabytes.
    EXPECT_TRUE(std::string_view(frame).substr(4) == largest);

    auto error = daemonErrorOf([&] { qm::frame::encode(largest + "a"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, QMDaemonError::operationFailed("Frame exceeds maximum size."));
    EXPECT_STREQ(error->what(), "Frame exceeds maximum size.");

    error = daemonErrorOf([&] { qm::frame::bodyLength(bytes({0x00, 0x40, 0x00, 0x01})); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Declared frame length exceeds maximum size.");
}

TEST(DaemonFraming, EmptyBodyIsAnnouncedButDoesNotDecode) {
    // Zero is a valid length, but empty text is not JSON, so the failure comes from the decoder
    // and not from the framing.
    EXPECT_EQ(qm::frame::bodyLength(bytes({0, 0, 0, 0})), 0u);
    EXPECT_THROW(qm::frame::decodeMessage<QMDaemonError>(""), qm::json::DecodingError);
}

TEST(DaemonFraming, MessagesAreFramedInTheSocketForm) {
    auto frame = qm::frame::encodeMessage(QMDaemonError::invalidProjectPath("/a"));
    const std::string body = R"({"invalidProjectPath":{"_0":"\/a"}})";
    // The length fits the last header byte only while the body stays under 256 bytes; here it is
    // 35.
    EXPECT_EQ(frame, bytes({0, 0, 0, static_cast<unsigned char>(body.size())}) + body);
    EXPECT_EQ(QMDaemonFraming::decode<QMDaemonError>(std::string_view(frame).substr(QMDaemonFraming::headerByteCount)),
              QMDaemonError::invalidProjectPath("/a"));
}
