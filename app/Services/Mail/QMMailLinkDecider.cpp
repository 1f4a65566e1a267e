/*
 * Sorts a link by the disposition its parsed form gets, and hands web and mail links to a
 * replaceable opener. The check reads the URL as it came, while the opener receives the rebuilt
 * form, so a mail link is cut down only after it has been accepted. A bare fragment has to be
 * resolved against the blank document before it is decided, which is left to the caller.
 */
#include "Services/Mail/QMMailLinkDecider.hpp"

#include "Services/Mail/QMMailLink.hpp"

#include <QDesktopServices>
#include <QStringList>

void QMMailLinkDecider::defaultOpen(const QUrl& url) { QDesktopServices::openUrl(url); }

QMMailLinkDecider::Decision QMMailLinkDecider::decision(const std::optional<QUrl>& url) {
    if (!url || url->isEmpty()) return Decision::cancel;
    auto parsed = qm::maillink::parseURL(url->toString(QUrl::FullyEncoded).toStdString());
    if (!parsed) return Decision::cancel;
    auto disposition = QMMailLink::dispositionFor(*parsed);
    // No disposition means the link stays in the preview, so this must not be confused with a
    // failed parse, which cancels.
    if (!disposition) return Decision::allow;
    switch (*disposition) {
    case QMMailLink::Disposition::browser:
    case QMMailLink::Disposition::mailClient:
        return Decision::openOutside;
    case QMMailLink::Disposition::blocked:
        return Decision::cancel;
    }
    return Decision::cancel;
}

QMMailLinkDecider::Decision QMMailLinkDecider::decidePolicy(const std::optional<QUrl>& url) const {
    const auto decided = decision(url);
    // With an empty `open` nothing is launched, yet the caller still gets `openOutside`.
    if (decided == Decision::openOutside && url && open) open(handedOn(*url));
    return decided;
}

// For example, "mailto:?to=ann&attach=x&Subject=Hi" becomes "mailto:ann?subject=Hi".
QUrl QMMailLinkDecider::handedOn(const QUrl& url) {
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) != 0) return url;
    QString address = url.path(QUrl::FullyEncoded);
    QString subject;
    QString body;
    // Kept percent-encoded, so that a "%26" inside a value neither splits a field here nor starts
    // a new one when the link is rebuilt.
    const QString query = url.query(QUrl::FullyEncoded);
    for (const auto& field : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto equals = field.indexOf(QLatin1Char('='));
        // Names are decoded before comparing, so "%53ubject" counts as "subject"; without "=",
        // `left(-1)` yields the whole field.
        const QString name = QUrl::fromPercentEncoding(field.left(equals).toLatin1()).trimmed().toLower();
        // A field without "=" gives a null value, so a later field of the same name can still fill
        // it.
        const QString value = equals < 0 ? QString() : field.mid(equals + 1);
        // The first of each; "to" only stands in for a missing address.
        if (name == QLatin1String("subject") && subject.isNull()) subject = value;
        else if (name == QLatin1String("body") && body.isNull()) body = value;
        else if (name == QLatin1String("to") && address.isEmpty()) address = value;
    }
    QString text = QStringLiteral("mailto:") + address;
    QStringList kept;
    if (!subject.isNull()) kept << QStringLiteral("subject=") + subject;
    if (!body.isNull()) kept << QStringLiteral("body=") + body;
    if (!kept.isEmpty()) text += QLatin1Char('?') + kept.join(QLatin1Char('&'));
    return QUrl(text);
}

QUrl QMMailLinkDecider::resolvedInDocument(const QUrl& url) {
    if (url.scheme().isEmpty() && url.authority().isEmpty() && url.path().isEmpty() && !url.hasQuery() &&
        url.hasFragment())
        return QUrl(QStringLiteral("about:blank")).resolved(url);
    return url;
}
