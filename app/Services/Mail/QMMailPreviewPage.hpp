#pragma once

// The page a caught mail is shown in. The mail is untrusted: its document
// runs no script (the rich-text engine has none), loads nothing from the
// network or the disk (only images of the same message named by "cid:" and
// inline "data:" images), and navigates nowhere (every link goes through the
// link decider). The page also keeps the link under the pointer, which the
// message view shows in the link status bar.
//
// The view that shows `page()` reports the pointer's link with linkHovered()
// and clicks with navigate().

#include "Services/Mail/QMMailLink.hpp"
#include "Services/Mail/QMMailLinkDecider.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <QHash>
#include <QObject>
#include <QUrl>
#include <QVariant>

#include <optional>
#include <vector>

class QTextDocument;

class QMMailPreviewPage : public QObject {
    Q_OBJECT

public:
    explicit QMMailPreviewPage(QMMailLinkDecider linkDecider, QObject* parent = nullptr);
    ~QMMailPreviewPage() override;

    const std::optional<QMMailLink>& hoveredLink() const { return hoveredLink_; }
    // Notifies only when the link changes.
    void setHoveredLink(std::optional<QMMailLink> link);

    // The document the mail is shown in; made once, never replaced.
    QTextDocument* page() const { return page_; }
    const QMMailLinkDecider& linkDecider() const { return decider_; }

    // Clears the hovered link and shows `html`; `parts` are the message's
    // parts with a Content-ID, which "cid:" images of the document show.
    void load(const QString& html, std::vector<QMMailParser::ContentPart> parts = {});

    // The link under the pointer as the view reports it (empty: none).
    void linkHovered(const QUrl& url);
    // A click on a link (or any other navigation of the page): decided by the
    // link decider. `allow` leaves the page where it is, or at the anchor the
    // URL names within it.
    QMMailLinkDecider::Decision navigate(const QUrl& url);

    // What the document gets for a resource it asks for: a "cid:" image of
    // the message or a "data:" image; for anything else an empty answer, so
    // that nothing falls back to reading a file.
    QVariant resource(int type, const QUrl& url);

Q_SIGNALS:
    void hoveredLinkChanged();
    // Every resource the document asked for, and whether it got it.
    void resourceRequested(int type, const QUrl& url, bool answered);

private:
    std::optional<QMMailLink> hoveredLink_;
    QMMailLinkDecider decider_;
    QTextDocument* page_ = nullptr;
    std::vector<QMMailParser::ContentPart> parts_;
    QHash<QUrl, QVariant> answered_;
};
