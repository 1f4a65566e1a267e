/*
 * Assembles https addresses on the configured host; a path must begin with a slash.
 */
#include "Models/Help/QMWebsite.hpp"

#include "QMWebsiteHost.hpp"

namespace QMWebsite {

QUrl page(const QString& path) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QString::fromUtf8(QMWebsiteHost::host));
    url.setPath(path);
    return url;
}

}  // namespace QMWebsite
