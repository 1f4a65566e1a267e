#include "Services/Mail/QMMailLinkDecider.hpp"

#include "Services/Mail/QMMailLink.hpp"

#include <QDesktopServices>

void QMMailLinkDecider::defaultOpen(const QUrl& url) { QDesktopServices::openUrl(url); }

QMMailLinkDecider::Decision QMMailLinkDecider::decision(const std::optional<QUrl>& url) {
    if (!url || url->isEmpty()) return Decision::cancel;
    auto parsed = qm::maillink::parseURL(url->toString(QUrl::FullyEncoded).toStdString());
    if (!parsed) return Decision::cancel;
    auto disposition = QMMailLink::dispositionFor(*parsed);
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
    if (decided == Decision::openOutside && url && open) open(*url);
    return decided;
}

QUrl QMMailLinkDecider::resolvedInDocument(const QUrl& url) {
    if (url.scheme().isEmpty() && url.authority().isEmpty() && url.path().isEmpty() && !url.hasQuery() &&
        url.hasFragment())
        return QUrl(QStringLiteral("about:blank")).resolved(url);
    return url;
}
