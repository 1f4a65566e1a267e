#pragma once

// Pages of the product website. Its host is the build option QM_WEBSITE_HOST.

#include <QString>
#include <QUrl>

namespace QMWebsite {

// https://<host><path>
QUrl page(const QString& path);

inline QUrl privacyURL() { return page(QStringLiteral("/privacy")); }
inline QUrl termsURL() { return page(QStringLiteral("/terms")); }
inline QUrl changelogURL() { return page(QStringLiteral("/changelog")); }

}  // namespace QMWebsite
