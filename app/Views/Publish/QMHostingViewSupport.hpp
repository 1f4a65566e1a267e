#pragma once

// What the publishing and hosting views share: where they reach the hosting
// service and the account, how they open addresses, and their text styles.

#include "Services/Hosting/API/QMHostingClient.hpp"
#include "Views/Widgets/QMFormRows.hpp"

#include <boost/url/url.hpp>

#include <QColor>
#include <QFont>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QWidget;
class QMNimbrostAccount;

struct QMHostingViewEnvironment {
    // None: QMNimbrostAccount::shared().
    QMNimbrostAccount* account = nullptr;
    // None: QMHostingClient::defaultBaseURL().
    std::optional<boost::urls::url> apiBaseURL;
    // Bearer tokens for the API; none: the account host's token service.
    QMHostingClient::TokenProvider tokenProvider;
    // Opens an address in the browser; none: the desktop's handler.
    std::function<void(const QUrl&)> openURL;
    // How long the publish form waits after an edit of the subdomain before it asks.
    std::chrono::milliseconds statusCheckPause{400};

    // The environment every view reads (tests and the gallery adjust it).
    static QMHostingViewEnvironment& current();

    QMNimbrostAccount& theAccount() const;
    boost::urls::url baseURL() const;
    // A client of the API for the key (default session timeouts).
    QMHostingClient client(const std::string& apiKey) const;
    // Opens an address the hosting service handed out (or one of its own
    // pages): only an https address with a host is opened. True when opened.
    bool openServiceURL(const QString& address) const;
};

namespace qm::hostingStyle {

QFont caption(const QFont& base);
QFont callout(const QFont& base);
QFont headline(const QFont& base);
QFont title(const QFont& base, qreal factor);
QColor secondary(const QWidget* widget);
QColor tertiary(const QWidget* widget);
bool isDark(const QWidget* widget);
QColor emberText(const QWidget* widget);
// The status colours and the text colour, shared with the other form-style views.
using qm::formRows::green;
using qm::formRows::orange;
using qm::formRows::red;
using qm::formRows::setTextColor;
using qm::formRows::yellow;
// A wrapping label in a font and colour.
QLabel* label(const QString& text, const QFont& font, const QColor& color, const char* name, QWidget* parent);
// A label that shows an address as a link and hands clicks to openServiceURL.
QLabel* link(const QString& text, const QString& address, const QFont& font, const char* name, QWidget* parent);
// An icon and a text side by side.
QWidget* symbolLabel(const QString& symbol, const QColor& symbolColor, const QString& text, const QFont& font,
                     const QColor& textColor, const char* name, QWidget* parent);
// Tints a push button with the brand colour (the prominent style).
void makeProminent(QWidget* button);

}  // namespace qm::hostingStyle
