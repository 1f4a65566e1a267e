/*
 * Gives the hosting views one shared environment and one set of text styles. The environment's
 * accessors return a replacement when one is set and the default otherwise, so client() and
 * baseURL() follow an adjusted environment without the views knowing. The style functions derive
 * fonts from a base font and colours from a widget's palette, and link() joins the two halves by
 * sending its clicks through openServiceURL().
 */
#include "Views/Publish/QMHostingViewSupport.hpp"

#include "Services/Hosting/API/QMHostingClient.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "Views/Widgets/QMWrappedLabel.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QWidget>

// Created on first use and shared from then on; a change made through the reference is seen by
// every later reader.
QMHostingViewEnvironment& QMHostingViewEnvironment::current() {
    static QMHostingViewEnvironment environment;
    return environment;
}

// The pointer is borrowed: whoever sets it must keep the account alive while it is set.
QMNimbrostAccount& QMHostingViewEnvironment::theAccount() const {
    return account ? *account : QMNimbrostAccount::shared();
}

boost::urls::url QMHostingViewEnvironment::baseURL() const {
    return apiBaseURL ? *apiBaseURL : QMHostingClient::defaultBaseURL();
}

QMHostingClient QMHostingViewEnvironment::client(const std::string& apiKey) const {
    return QMHostingClient(apiKey, baseURL(), QMHostingClient::makeDefaultSession(), tokenProvider);
}

bool QMHostingViewEnvironment::openServiceURL(const QString& address) const {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
    if (openURL)
        openURL(url);
    else
        QDesktopServices::openUrl(url);
    return true;
}

namespace qm::hostingStyle {

namespace {
// A font sized in pixels reports a point size of -1, which cannot be scaled, so the fallback is
// used. With the factor 0.85, 10 points become 8.5 and a pixel-sized font becomes 9.
QFont scaled(const QFont& base, qreal factor, qreal fallback) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * factor : fallback);
    return font;
}
}  // namespace

QFont caption(const QFont& base) { return scaled(base, 0.85, 9); }
QFont callout(const QFont& base) { return scaled(base, 0.95, 10); }
QFont headline(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}
QFont title(const QFont& base, qreal factor) {
    // The fallback assumes a base of 10 points: a factor of 1.5 gives 15.
    QFont font = scaled(base, factor, 10 * factor);
    font.setWeight(QFont::DemiBold);
    return font;
}

QColor secondary(const QWidget* widget) {
    auto color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}
QColor tertiary(const QWidget* widget) {
    auto color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.4);
    return color;
}
bool isDark(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightnessF() < 0.5; }
QColor emberText(const QWidget* widget) { return QMBrand::emberText(isDark(widget)); }
QLabel* label(const QString& text, const QFont& font, const QColor& color, const char* name, QWidget* parent) {
    auto* label = new QMWrappedLabel(text, parent);
    if (name) label->setObjectName(name);
    label->setFont(font);
    label->setWordWrap(true);
    // Plain text shows any markup in the string as typed instead of interpreting it.
    label->setTextFormat(Qt::PlainText);
    setTextColor(label, color);
    return label;
}

QLabel* link(const QString& text, const QString& address, const QFont& font, const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    if (name) label->setObjectName(name);
    label->setTextFormat(Qt::RichText);
    // Escaping keeps a quote in the address from ending the href early. Both strings go in through
    // one arg call, so a "%2" inside a percent-encoded address is not taken for the placeholder.
    label->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), text.toHtmlEscaped()));
    label->setFont(font);
    label->setProperty("address", address);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    QObject::connect(label, &QLabel::linkActivated, label,
                     [](const QString& href) { QMHostingViewEnvironment::current().openServiceURL(href); });
    return label;
}

QWidget* symbolLabel(const QString& symbol, const QColor& symbolColor, const QString& text, const QFont& font,
                     const QColor& textColor, const char* name, QWidget* parent) {
    auto* row = new QWidget(parent);
    if (name) row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    // The icon is as tall as one line of text and aligned to the top, so it stays beside the first
    // line when the text wraps.
    const int side = QFontMetrics(font).height();
    icon->setPixmap(qm::symbols::pixmap(symbol, symbolColor, side, row->devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* text_ = label(text, font, textColor, nullptr, row);
    if (name) text_->setObjectName(QString::fromUtf8(name) + "Text");
    layout->addWidget(text_, 1);
    return row;
}

// Replaces any style sheet the button already had. The rules select QPushButton, so other kinds of
// widget are not tinted.
void makeProminent(QWidget* button) {
    const auto fill = QMBrand::ember();
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: rgb(%1,%2,%3); color: white; border: none; border-radius: 5px; "
                       "padding: 4px 12px; } QPushButton:disabled { background: rgba(%1,%2,%3,45%); }")
            .arg(fill.red())
            .arg(fill.green())
            .arg(fill.blue()));
}

}  // namespace qm::hostingStyle
