/*
 * Builds the dialog once and fills its version line and notes from the KZWhatsNew object whenever
 * it is shown. The constructor creates the widgets and calls refresh(), which reads the releases
 * and writes them as HTML. showEvent() refreshes again and only then marks the notes seen, so the
 * pending state must still be intact when the window opens. The KZWhatsNew object is held by
 * reference and has to outlive the window.
 */
#include "KZWhatsNewWindow.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

KZWhatsNewWindow::KZWhatsNewWindow(KZWhatsNew& whatsNew, QString appName, QColor accent, QUrl changelogURL,
                                   QString id, std::optional<QColor> fill, QWidget* parent)
    : QDialog(parent),
      whatsNew_(whatsNew),
      appName_(std::move(appName)),
      changelogURL_(std::move(changelogURL)),
      openURL_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    setObjectName(id);
    setWindowTitle(QStringLiteral("What’s New in ") + appName_);
    // Without a fill the window keeps its ordinary palette.
    if (fill) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, *fill);
        setPalette(palette);
        setAutoFillBackground(true);
    }

    auto* title = new QLabel(QStringLiteral("What’s New in ") + appName_, this);
    title->setObjectName(QStringLiteral("whatsNewTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, accent);
    title->setPalette(titlePalette);

    // The versions come from the settings store: shown as they are.
    subtitle_ = new QLabel(this);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setObjectName(QStringLiteral("whatsNewVersion"));

    notes_ = new QTextBrowser(this);
    notes_->setObjectName(QStringLiteral("whatsNewNotes"));
    // The browser would otherwise follow a clicked link itself and replace the notes with the
    // target.
    notes_->setOpenLinks(false);
    notes_->setFrameShape(QFrame::NoFrame);
    notes_->document()->setDocumentMargin(12);

    auto* changelog = new QPushButton(QStringLiteral("View Full Changelog"), this);
    changelog->setObjectName(QStringLiteral("whatsNewChangelog"));
    // Push buttons in a dialog are auto-default, so Enter would press this one while it has focus.
    // Turning that off leaves Enter to "Continue".
    changelog->setAutoDefault(false);
    connect(changelog, &QPushButton::clicked, this, [this] {
        // setURLOpener() may install an empty function, and calling one would throw.
        if (openURL_) openURL_(changelogURL_);
    });
    auto* done = new QPushButton(QStringLiteral("Continue"), this);
    done->setObjectName(QStringLiteral("whatsNewContinue"));
    done->setDefault(true);
    // accept() hides the dialog without deleting it, so the same window can be shown again.
    connect(done, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(changelog);
    buttons->addStretch(1);
    buttons->addWidget(done);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    layout->addWidget(title);
    layout->addWidget(subtitle_);
    // The stretch factor gives the notes the spare height when the window grows.
    layout->addWidget(notes_, 1);
    layout->addLayout(buttons);

    resize(520, 460);
    // This fills the window before its first show but leaves the notes pending.
    refresh();
}

void KZWhatsNewWindow::refresh() {
    const auto releases = whatsNew_.releasesToShow();
    const auto since = whatsNew_.sinceVersion();
    QString subtitle = QStringLiteral("Version ") + whatsNew_.currentVersion();
    // The earlier version is named only while notes are pending and it is known, as in "Version
    // 1.2, updated from 1.0". Otherwise the line ends after the current version.
    if (whatsNew_.pendingVersion() && since) subtitle += QStringLiteral(", updated from ") + *since;
    subtitle_->setText(subtitle);

    QString html;
    for (const KZRelease& release : releases) {
        // Text from the notes is escaped before it joins the markup. An item such as "New <thing>"
        // would otherwise lose its bracketed part as an unknown tag.
        QString heading = QStringLiteral("Version ") + release.version.toHtmlEscaped();
        if (!release.title.isEmpty()) heading += QStringLiteral(" — ") + release.title.toHtmlEscaped();
        html += QStringLiteral("<h3>") + heading + QStringLiteral("</h3>");
        if (!release.date.isEmpty())
            html += QStringLiteral("<p style=\"color:#808080; margin-top:0\">") + release.date.toHtmlEscaped() + QStringLiteral("</p>");
        if (!release.items.isEmpty()) {
            html += QStringLiteral("<ul>");
            for (const QString& item : release.items) html += QStringLiteral("<li>") + item.toHtmlEscaped() + QStringLiteral("</li>");
            html += QStringLiteral("</ul>");
        }
    }
    // A listed release adds at least a heading, so html is empty only when there are no releases
    // to show.
    if (html.isEmpty())
        html = QStringLiteral("<p>The release notes for this version aren’t available. The full changelog lists every "
                              "release.</p>");
    notes_->setHtml(html);
}

void KZWhatsNewWindow::showEvent(QShowEvent* event) {
    // Refreshing has to come before markSeen(), which clears the range being displayed. With 1.2
    // pending since 1.0, the reverse order would list only one release instead of both 1.2 and
    // 1.1. The text stays on screen after the state is cleared, and a later show lists at most one
    // release.
    refresh();
    QDialog::showEvent(event);
    whatsNew_.markSeen();
}
