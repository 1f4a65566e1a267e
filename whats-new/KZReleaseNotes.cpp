/*
 * Turns a JSON resource into a list of releases sorted newest first, and picks version ranges from
 * that list. bundled() limits the size and hands the bytes to decode(), which checks the
 * structure, fills the releases and sorts them. Sorting, range selection and equality of versions
 * all go through compareVersions(), so "1.2" and "1.2.0" count as the same version throughout.
 */
#include "KZReleaseNotes.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

std::optional<KZReleaseNotes> KZReleaseNotes::bundled(const QString& resourcePath) {
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxBytes) return std::nullopt;
    // Asking for one byte beyond the limit exposes a file that holds more than its reported size.
    // It is then rejected rather than cut off at the limit and parsed.
    const QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes) return std::nullopt;
    return decode(bytes);
}

std::optional<KZReleaseNotes> KZReleaseNotes::decode(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonValue list = document.object().value(QStringLiteral("releases"));
    if (!list.isArray()) return std::nullopt;

    KZReleaseNotes notes;
    for (const QJsonValue& entry : list.toArray()) {
        // One malformed entry rejects the whole document, so callers never get a partial list.
        if (!entry.isObject()) return std::nullopt;
        const QJsonObject object = entry.toObject();
        KZRelease release;
        release.version = object.value(QStringLiteral("version")).toString().trimmed();
        if (release.version.isEmpty()) return std::nullopt;
        release.date = object.value(QStringLiteral("date")).toString();
        release.notable = object.value(QStringLiteral("notable")).toBool(false);
        release.title = object.value(QStringLiteral("title")).toString();
        // A missing or non-array "items" yields an empty array, and entries that are not strings
        // are skipped without failing the release.
        for (const QJsonValue& item : object.value(QStringLiteral("items")).toArray())
            if (item.isString()) release.items << item.toString();
        notes.releases.push_back(std::move(release));
    }
    // Callers rely on this order, since between() keeps it and other code takes the first match as
    // the newest. The stable sort leaves equal versions in file order.
    std::stable_sort(notes.releases.begin(), notes.releases.end(), [](const KZRelease& a, const KZRelease& b) {
        return compareVersions(a.version, b.version) > 0;
    });
    return notes;
}

std::vector<KZRelease> KZReleaseNotes::between(const std::optional<QString>& since, const QString& upTo) const {
    std::vector<KZRelease> out;
    for (const KZRelease& release : releases) {
        if (compareVersions(release.version, upTo) > 0) continue;
        // For since 1.0 and upTo 1.2, releases 1.2 and 1.1 pass and 1.0 is dropped. Without since,
        // only a release equal to upTo passes.
        if (since ? compareVersions(release.version, *since) <= 0 : compareVersions(release.version, upTo) != 0) continue;
        out.push_back(release);
    }
    return out;
}

int KZReleaseNotes::compareVersions(const QString& a, const QString& b) {
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QString l = i < left.size() ? left[i] : QStringLiteral("0");
        const QString r = i < right.size() ? right[i] : QStringLiteral("0");
        bool lNumber = false, rNumber = false;
        // Conversion fails for an empty part, for letters and for a number too large for 64 bits.
        // If either side fails, both parts are compared as text.
        const qulonglong ln = l.toULongLong(&lNumber);
        const qulonglong rn = r.toULongLong(&rNumber);
        if (lNumber && rNumber) {
            if (ln != rn) return ln < rn ? -1 : 1;
            continue;
        }
        if (const int c = l.compare(r); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}
