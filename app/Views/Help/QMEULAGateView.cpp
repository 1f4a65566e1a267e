/*
 * Lays out a screen with the agreement's Markdown blocks, rendered as HTML, above a row of two
 * link buttons and an accept button. Clicks on links in the text and on the two link buttons all
 * go through the one stored opener, openURL_. The accept button does no more than emit accepted().
 */
#include "Views/Help/QMEULAGateView.hpp"

#include "Views/Help/QMHelpStyle.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

QMEULAGateView::QMEULAGateView(const std::vector<QMMarkdown::Block>& blocks, QUrl privacyURL, QUrl termsURL,
                               QWidget* parent)
    : QWidget(parent), openURL_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    setObjectName(QStringLiteral("eulaGate"));

    auto* title = QMHelpStyle::title(QStringLiteral("Welcome to Quillmere"), this);
    auto* subtitle = new QLabel(QStringLiteral("Please read the license agreement. You need to accept it to use Quillmere."), this);
    subtitle->setWordWrap(true);

    auto* text = new QTextBrowser(this);
    text->setObjectName(QStringLiteral("eulaText"));
    // With this off the browser doesn't follow a clicked link but still emits anchorClicked, so
    // the agreement stays on screen and the URL goes to openURL_.
    text->setOpenLinks(false);
    text->document()->setDocumentMargin(12);
    text->setHtml(QMMarkdown::html(blocks));
    connect(text, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // The opener is read at the click, so one set later through setURLOpener also serves links
        // already shown; an empty one makes the click do nothing.
        if (openURL_) openURL_(url);
    });

    auto link = [this](const QString& label, const QString& name, const QUrl& url) {
        auto* button = new QPushButton(label, this);
        button->setObjectName(name);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(url.toString());
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
        button->setPalette(palette);
        // The URL is captured by copy, because the lambda outlives the reference it came in by.
        connect(button, &QPushButton::clicked, this, [this, url] {
            if (openURL_) openURL_(url);
        });
        return button;
    };

    auto* agree = new QPushButton(QStringLiteral("Agree and Continue"), this);
    agree->setObjectName(QStringLiteral("eulaAgree"));
    agree->setDefault(true);
    connect(agree, &QPushButton::clicked, this, &QMEULAGateView::accepted);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(link(QStringLiteral("Privacy Policy"), QStringLiteral("eulaPrivacy"), privacyURL));
    bottom->addWidget(link(QStringLiteral("Terms of Service"), QStringLiteral("eulaTerms"), termsURL));
    bottom->addStretch(1);
    bottom->addWidget(agree);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 24);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(subtitle);
    // Only the text has a stretch factor, so it takes the extra height when the window grows.
    layout->addWidget(text, 1);
    layout->addLayout(bottom);
}
