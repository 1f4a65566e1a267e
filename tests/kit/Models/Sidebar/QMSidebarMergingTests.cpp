#include "SidebarTestSupport.hpp"

#include <gtest/gtest.h>

using namespace sidebartest;

namespace {

// Archive ids are the local names with "'" appended; the map turns them back.
std::map<QMUUID, QMUUID> importedAs(const std::vector<std::string>& names) {
    std::map<QMUUID, QMUUID> map;
    for (const auto& n : names) map[idOf(n + "'")] = idOf(n);
    return map;
}

std::vector<QMUUID> archived(const std::vector<std::string>& names) {
    std::vector<QMUUID> out;
    for (const auto& n : names) out.push_back(idOf(n + "'"));
    return out;
}

QMProjectGroup archivedGroup(const std::string& name, bool open, const std::vector<std::string>& members) {
    return QMProjectGroup{QMUUID::random(), name, open, archived(members)};
}

}  // namespace

TEST(QMSidebarMerging, FilesImportedProjectsWithoutDisturbingTheLocalArrangement) {
    QMSidebarLayout local(7, {group("Work", true, {"Kept"}), group("Side", false, {"Filed"})}, ids({"New1", "Solo"}),
                          ids({"Solo"}));
    QMSidebarLayout imported(1,
                             {archivedGroup("work", false, {"New1", "Filed", "Gone"}),
                              archivedGroup("Clients", false, {"New2", "New3"}),
                              archivedGroup("Empty after mapping", true, {"Gone"})},
                             archived({"Solo"}), archived({"New2", "Solo", "New1"}));
    auto merged = local.merging(imported, importedAs({"New1", "New2", "New3", "Filed", "Solo"}));

    // New1 leaves the ungrouped list for the local "Work" group (names match
    // ignoring case); Filed stays where the user put it; Clients is created
    // with the archive's open state; no empty group appears.
    EXPECT_EQ(describe(merged), "Solo | Work: Kept New1 | Side-: Filed | Clients-: New2 New3");
    EXPECT_EQ(merged.version, 7);
    EXPECT_EQ(merged.groups[0].id, local.groups[0].id);
    EXPECT_EQ(names(merged.favoriteIDs), "Solo New2 New1");
}

TEST(QMSidebarMerging, NothingMappedChangesNothing) {
    QMSidebarLayout local(1, {group("Work", true, {"Kept"})}, ids({"Solo"}), ids({"Kept"}));
    QMSidebarLayout imported(1, {archivedGroup("Other", true, {"X", "Y"})}, {}, archived({"X"}));
    EXPECT_EQ(local.merging(imported, {}), local);
}

TEST(QMSidebarMerging, AnIDInTwoImportedGroupsFollowsThePlacedSetTakenOnce) {
    QMSidebarLayout imported(1, {archivedGroup("A", true, {"Loose", "Fresh"}), archivedGroup("B", true, {"Loose", "Fresh"})},
                             {}, {});
    QMSidebarLayout local(1, {}, ids({"Loose"}), {});
    // Loose was ungrouped here: the first group takes it. Fresh was nowhere: the last one does.
    EXPECT_EQ(describe(local.merging(imported, importedAs({"Loose", "Fresh"}))), " | A: Loose | B: Fresh");
}
