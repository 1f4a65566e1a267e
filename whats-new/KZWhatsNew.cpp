/*
 * Decides after a launch whether release notes are waiting, and keeps that decision in the
 * preference store so it survives restarts. The constructor loads the saved state, recordLaunch()
 * compares the previous version with the current one, and markSeen() clears the result. Changes to
 * the pending pair go through setPending(), which keeps store, members and signals in step.
 * releasesToShow() then turns the pair into releases.
 */
#include "KZWhatsNew.hpp"

namespace {

std::string key(const QString& prefix, const char* name) { return (prefix + QString::fromUtf8(name)).toStdString(); }

}  // namespace

KZWhatsNew::KZWhatsNew(std::optional<KZReleaseNotes> notes, QString currentVersion, QMPreferenceStore& store,
                       const QString& keyPrefix, Policy policy, QObject* parent)
    : QObject(parent),
      notes_(std::move(notes)),
      currentVersion_(std::move(currentVersion)),
      store_(store),
      policy_(policy),
      lastLaunchedKey_(key(keyPrefix, "lastLaunchedVersion")),
      pendingKey_(key(keyPrefix, "whatsNewPendingVersion")),
      sinceKey_(key(keyPrefix, "whatsNewSinceVersion")) {
    // The start version has meaning only alongside a pending version, so a leftover one is
    // ignored.
    pending_ = stored(pendingKey_);
    since_ = pending_ ? stored(sinceKey_) : std::nullopt;
}

std::set<std::string> KZWhatsNew::storageKeys(const QString& keyPrefix) {
    return {key(keyPrefix, "lastLaunchedVersion"), key(keyPrefix, "whatsNewPendingVersion"),
            key(keyPrefix, "whatsNewSinceVersion")};
}

void KZWhatsNew::recordLaunch(bool isExistingInstall) {
    // The old value must be read before the next line overwrites it. The write comes ahead of the
    // early returns, so the new version is recorded whatever is decided below.
    const std::optional<QString> last = stored(lastLaunchedKey_);
    store(lastLaunchedKey_, currentVersion_);
    // Relaunching the same version leaves the pending state alone, so notes not yet seen stay
    // pending.
    if (last && KZReleaseNotes::compareVersions(*last, currentVersion_) == 0) return;

    if (!last && !isExistingInstall) {
        setPending(std::nullopt, std::nullopt);
        return;
    }
    if (last && KZReleaseNotes::compareVersions(currentVersion_, *last) < 0) {
        setPending(std::nullopt, std::nullopt);
        return;
    }
    // Unseen notes of an earlier update stay, starting where they started.
    const std::optional<QString> since = pending_ ? since_ : last;
    bool show = true;
    // Notes already pending skip the notable check. If 1.1 is unseen since 1.0 and 1.2 starts, 1.2
    // becomes pending since 1.0 even when no release is marked notable.
    if (policy_ == Policy::notableReleases && !pending_) {
        show = false;
        // Without loaded notes nothing can be notable, so show stays false under this policy.
        if (notes_)
            for (const KZRelease& release : notes_->between(since, currentVersion_)) show = show || release.notable;
    }
    if (show)
        setPending(currentVersion_, since);
    else
        setPending(std::nullopt, std::nullopt);
}

void KZWhatsNew::markSeen() { setPending(std::nullopt, std::nullopt); }

std::vector<KZRelease> KZWhatsNew::releasesToShow() const {
    // The fallback loop below can stop at its first match because the releases are sorted newest
    // first.
    if (!notes_) return {};
    if (pending_) return notes_->between(since_, *pending_);
    // Nothing pending: the current release, or the newest one before it.
    for (const KZRelease& release : notes_->releases)
        if (KZReleaseNotes::compareVersions(release.version, currentVersion_) <= 0) return {release};
    return {};
}

void KZWhatsNew::setPending(std::optional<QString> pending, std::optional<QString> since) {
    store(pendingKey_, pending);
    store(sinceKey_, since);
    // The comparisons must precede the moves. Both members are updated before either signal, so a
    // connected slot sees a matching pair.
    const bool pendingChanged = pending != pending_;
    const bool sinceChanged = since != since_;
    pending_ = std::move(pending);
    since_ = std::move(since);
    if (pendingChanged) emit pendingVersionChanged();
    if (sinceChanged) emit sinceVersionChanged();
}

std::optional<QString> KZWhatsNew::stored(const std::string& key) const {
    const auto text = store_.stringForKey(key);
    // An empty stored string counts as no value.
    if (!text || text->empty()) return std::nullopt;
    return QString::fromStdString(*text);
}

void KZWhatsNew::store(const std::string& key, const std::optional<QString>& value) {
    if (value)
        store_.set(QMPreferenceStore::Value(value->toStdString()), key);
    else
        store_.removeObject(key);
}
