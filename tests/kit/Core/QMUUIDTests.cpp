// Identifiers: their text, and which texts read back as one.

#include "Core/QMUUID.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>

TEST(QMUUIDTests, ParsesTheHyphenatedFormInEitherCaseAndNothingElse) {
    const std::string canonical = "0123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7";
    struct Case {
        std::string text;
        bool valid;
    };
    // Many of the refused texts have the right length of 36, so length alone cannot decide. The
    // one ending in a hyphen even has four hyphens, just not at the right positions.
    const Case cases[] = {
        {canonical, true},
        {"0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7", true},
        {"0123aBcD-4567-89eF-A0b1-c2D3e4F5a6B7", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
        {"", false},
        {canonical.substr(0, 35), false},
        {canonical + "0", false},
        {"0123ABCD4567-89EF-A0B1-C2D3E4F5A6B7-", false},  // a hyphen out of place
        {"0123ABCD-4567-89EF-A0B1_C2D3E4F5A6B7", false},
        {"{123ABCD-4567-89EF-A0B1-C2D3E4F5A6B}", false},
        // Bytes next to the digits and letters in ASCII, and beyond it.
        {"0123ABCG-4567-89EF-A0B1-C2D3E4F5A6B7", false},
        {"0123ABCg-4567-89EF-A0B1-C2D3E4F5A6B7", false},
        {"/123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7", false},
        {":123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7", false},
        {"@123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7", false},
        {"`123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7", false},
        {"0123ABCD-4567-89EF-A0B1-C2D3E4F5A6B\xff", false},
        {std::string("0123ABCD-4567-89EF-A0B1-C2D3E4F5A6B") + '\0', false},
        {"0123ABCD-4567-89EF-A0B1-C2D3E4F5A6-7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = QMUUID::parse(c.text);
        ASSERT_EQ(id.has_value(), c.valid);
        if (!id) continue;
        std::string upper = c.text;
        // The cast matters because toupper is undefined for a negative char.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The text comes out in upper case whatever the case of the input.
        EXPECT_EQ(id->uuidString(), upper);
    }
    auto id = QMUUID::parse(canonical);
    ASSERT_TRUE(id);
    // The bytes follow the order of the text with no group swapped: "4567" is 0x45, 0x67.
    const std::array<std::uint8_t, 16> bytes{0x01, 0x23, 0xAB, 0xCD, 0x45, 0x67, 0x89, 0xEF,
                                             0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0xA6, 0xB7};
    EXPECT_EQ(id->bytes(), bytes);
}

TEST(QMUUIDTests, RandomIdentifiersAreVersionFourAndReadBackFromTheirText) {
    // A single random identifier could have the right version or variant digit by luck; two
    // hundred will not.
    for (int i = 0; i < 200; ++i) {
        auto id = QMUUID::random();
        auto text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        // Eight digits, a hyphen, four digits and a hyphen come before index 14, the version
        // digit.
        EXPECT_EQ(text[14], '4');
        // Index 19 opens the fourth group; its top two bits are 10, which leaves 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        // An empty optional never equals a value, so a text that fails to parse fails here too.
        EXPECT_EQ(QMUUID::parse(text), id);
    }
}
