/*
 * Ties the agreement's text to the stored acceptance: the version is read out of the Markdown, and
 * an acceptance counts only while the stored version equals it. A new version line in the resource
 * therefore asks for acceptance again.
 */
#include "Models/Help/QMEULA.hpp"

#include "Models/Help/QMMarkdown.hpp"
#include "Models/Help/QMResources.hpp"

#include <QRegularExpression>

namespace QMEULA {

const std::set<std::string>& storageKeys() {
    static const std::set<std::string> keys{acceptedVersionKey, acceptedDateKey};
    return keys;
}

QString versionOf(const QString& markdown) {
    static const QRegularExpression rule(QStringLiteral("^([-*_])( *\\1){2,} *$"));
    static const QLatin1String label("Version:");
    QString text = markdown;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        // A rule ends the header part, so a "Version:" line in the body is not taken.
        if (rule.match(trimmed).hasMatch()) break;
        if (trimmed.startsWith(label)) {
            const QString version = trimmed.mid(label.size()).trimmed();
            return version.isEmpty() ? QString::fromUtf8(unversioned) : version;
        }
    }
    return QString::fromUtf8(unversioned);
}

QString currentVersion() {
    // The resource is compiled in, so it is read once.
    static const QString version = [] {
        // A failed read is kept as well: the answer stays "unversioned" until the program ends.
        const auto text = QMMarkdown::resourceText(QMResources::markdownPath(QString::fromUtf8(resourceName)));
        return text ? versionOf(*text) : QString::fromUtf8(unversioned);
    }();
    return version;
}

QString acceptedVersion(const QMPreferenceStore& store) {
    return QString::fromStdString(store.stringForKey(acceptedVersionKey).value_or(std::string()));
}

// Nothing stored reads as empty, which is refused before the comparison.
bool isAccepted(const QString& accepted, const QString& current) { return !accepted.isEmpty() && accepted == current; }

bool isAccepted(const QMPreferenceStore& store) { return isAccepted(acceptedVersion(store), currentVersion()); }

void accept(QMPreferenceStore& store, QMDate now) { accept(store, currentVersion(), now); }

void accept(QMPreferenceStore& store, const QString& version, QMDate now) {
    // Only this key decides isAccepted(); the date is just recorded beside it.
    store.set(QMPreferenceStore::Value(version.toStdString()), acceptedVersionKey);
    store.set(QMPreferenceStore::Value(qm::date::iso8601(now)), acceptedDateKey);
}

}  // namespace QMEULA
