/*
 * Keeps the texts of the tabs in one table, which the methods search by tab or by raw value.
 */
#include "Views/ProjectDetail/QMDetailTab.hpp"

namespace {

struct Row {
    QMDetailTab::Case value;
    const char* raw;
    const char* label;
    const char* symbol;
};
constexpr Row rows[] = {{QMDetailTab::overview, "overview", "Overview", "info.circle"},
                        {QMDetailTab::routes, "routes", "Routes", "arrow.triangle.branch"},
                        {QMDetailTab::logs, "logs", "Logs", "list.bullet.rectangle"},
                        {QMDetailTab::databases, "databases", "Database", "cylinder"},
                        {QMDetailTab::environment, "environment", "Environment", "list.bullet"},
                        {QMDetailTab::domains, "domains", "Domain", "globe"}};

// Found by value, so the order of the table does not matter here. A value outside the enum falls
// back to the Overview.
const Row& row(QMDetailTab::Case value) {
    for (const auto& r : rows)
        if (r.value == value) return r;
    return rows[0];
}

}  // namespace

std::optional<QMDetailTab> QMDetailTab::fromRawValue(std::string_view raw) {
    // The match is exact, including case: "logs" is found, "Logs" is not.
    for (const auto& r : rows)
        if (raw == r.raw) return QMDetailTab{r.value};
    return std::nullopt;
}

// The view points to a string literal, so it outlives the tab.
std::string_view QMDetailTab::rawValue() const { return row(value).raw; }
QString QMDetailTab::label() const { return QString::fromLatin1(row(value).label); }
QString QMDetailTab::systemImage() const { return QString::fromLatin1(row(value).symbol); }
