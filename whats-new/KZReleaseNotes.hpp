#pragma once

// Release notes shipped with the application: a JSON resource of the form
//   {"releases": [{"version": "1.4.0", "date": "2026-05-01", "notable": true,
//                  "title": "…", "items": ["…", "…"]}, …]}
// "date", "notable", "title" and "items" may be left out. Unknown members are
// ignored.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct KZRelease {
    QString version;
    QString date;
    bool notable = false;
    QString title;
    QStringList items;
    bool operator==(const KZRelease&) const = default;
};

struct KZReleaseNotes {
    std::vector<KZRelease> releases;  // newest first

    // Release-notes files larger than this are not read.
    static constexpr qint64 maxBytes = 1024 * 1024;

    // The notes of the resource (or file) at this path; none on any failure:
    // missing, too large, not JSON, no "releases" array, a release without a
    // version.
    static std::optional<KZReleaseNotes> bundled(const QString& resourcePath);
    static std::optional<KZReleaseNotes> decode(const QByteArray& json);

    // The releases after `since` up to and including `upTo`, newest first. No
    // `since` gives the release `upTo` alone.
    std::vector<KZRelease> between(const std::optional<QString>& since, const QString& upTo) const;

    // Compares dotted versions part by part as numbers ("1.10" after "1.9");
    // missing parts count as 0 and parts that are not numbers compare as text.
    static int compareVersions(const QString& a, const QString& b);
};
