#include "Models/QMShareState.hpp"

#include <gtest/gtest.h>

TEST(QMShareState, OnlySecureOrLocalWebAddressesAreOpened) {
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://s1.share.example", true},
        {"HTTPS://s1.share.example/path?q=1", true},
        {"http://127.0.0.1:8080/", true},
        {"http://localhost:8080/", true},
        {"http://s1.share.example", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"wss://s1.share.example", false},
        {"https://", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(QMShareState::isOpenable(c.url), c.openable) << c.url;
}
