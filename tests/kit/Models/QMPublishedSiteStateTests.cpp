#include "Models/QMPublishedSiteState.hpp"

#include <gtest/gtest.h>

TEST(QMPublishedSiteState, LabelsAndEquality) {
    using S = QMPublishedSiteState;
    const std::vector<std::pair<S, std::string>> cases = {
        {S::failed("boom"), "Failed"},   {S::failed(std::nullopt), "Failed"},       {S::live(), "Live"},
        {S::building(), "Deploying"},    {S::notDeployed(), "Not deployed"},        {S::notFound(), "Not on Nimbrost"},
        {S::unknown(), "Status unavailable"},
    };
    for (const auto& [state, label] : cases) EXPECT_EQ(state.label(), label);
    EXPECT_NE(S::failed("a"), S::failed("b"));
    EXPECT_NE(S::failed(std::nullopt), S::failed("b"));
    EXPECT_EQ(S::failed("a"), S::failed("a"));
}
