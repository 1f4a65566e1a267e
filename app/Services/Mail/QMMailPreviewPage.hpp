#pragma once

// The page a caught mail is shown in. The mail is untrusted: its document
// runs no script (the rich-text engine has none), loads nothing from the
// network or the disk (only images of the same message named by "cid:" and
// inline "data:" images), and navigates nowhere (every link goes through the
// link decider). The page also keeps the link under the pointer, which the
// message view shows in the link status bar.
//
// A mail is read and laid out away from the GUI thread: a document of a few
// thousand table cells takes tens of milliseconds to lay out, and a table is
// laid out whole. load() starts the work and shows an empty page at once;
// the laid-out document replaces it when it is ready (pageChanged()), and
// again whenever the width it is shown at changes or decoded pictures come
// in (at most one layout under way; what changed meanwhile is laid out next).
// The view that shows the page only paints and hit-tests what it is given.
//
// Images cost memory by their pixels, not by their bytes (a few kilobytes of
// PNG can unpack to hundreds of megabytes). The page decodes each image away
// from the GUI thread, no larger than the document shows it and never above
// `maxImageSide` on either side, and decodes at most `maxDecodedPixels` for
// one message (and reads through at most `maxSourcePixels` of pictures);
// images past that show as placeholders. Until its picture is decoded an
// image takes no room.
//
// The view that shows `page()` reports the pointer's link with linkHovered()
// and clicks with navigate().

#include "Services/Mail/QMMailLink.hpp"
#include "Services/Mail/QMMailLinkDecider.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <QFont>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTextDocument;
class QTimer;

class QMMailPreviewPage : public QObject {
    Q_OBJECT

public:
    static constexpr int maxImageSide = 2048;
    static constexpr std::int64_t maxDecodedPixels = 16LL * 1024 * 1024;
    static constexpr std::int64_t maxSourcePixels = 256LL * 1024 * 1024;

    explicit QMMailPreviewPage(QMMailLinkDecider linkDecider, QObject* parent = nullptr);
    ~QMMailPreviewPage() override;

    const std::optional<QMMailLink>& hoveredLink() const { return hoveredLink_; }
    // Notifies only when the link changes.
    void setHoveredLink(std::optional<QMMailLink> link);

    // The document shown now, laid out at `pageWidth()`: empty until the
    // first mail is laid out, and replaced by every layout (pageChanged()).
    // The page owns it; it is never laid out again on the GUI thread.
    QTextDocument* page() const { return page_.get(); }
    const QMMailLinkDecider& linkDecider() const { return decider_; }

    // How documents are laid out: the width of the view's text area, its
    // font, and the margin around the mail. A change lays the mail out again.
    void setPageWidth(int width);
    int pageWidth() const { return width_; }
    void setDefaultFont(const QFont& font);
    void setDocumentMargin(qreal margin);

    // Clears the hovered link and the page, and lays out `html`; `parts` are
    // the message's parts with a Content-ID, which "cid:" images of the
    // document show.
    void load(const QString& html, std::vector<QMMailParser::ContentPart> parts = {});
    // The same, with the message's source, whose parts are read away from the
    // GUI thread when the document first asks for one.
    void load(const QString& html, std::string source);
    // Clears the hovered link and the page until the next load(), which the
    // page is not settled without: the caller puts a large mail's document
    // together meanwhile. endExpectedLoad() gives up waiting (no mail to show).
    void expectLoad();
    void endExpectedLoad() { awaitingLoad_ = false; }
    // The page shows the mail last loaded as it is to be shown: no layout is
    // under way or wanted, and every picture is decoded and laid out.
    bool isSettled() const;

    // The link under the pointer as the view reports it (empty: none).
    void linkHovered(const QUrl& url);
    // A click on a link (or any other navigation of the page): decided by the
    // link decider. `allow` leaves the page where it is, or at the anchor the
    // URL names within it.
    QMMailLinkDecider::Decision navigate(const QUrl& url);

    // Of the message shown: the pixels of the pictures decoded or being
    // decoded, the images shown as placeholders because the budget was
    // spent, and the pictures still being decoded.
    std::int64_t decodedPixels() const;
    int placeholderCount() const;
    int pendingImages() const;

    // The size a picture of `natural` size is decoded to when the document
    // shows it at `declared` (a side of 0: not given).
    static QSize decodedSize(QSize natural, QSizeF declared);

Q_SIGNALS:
    void hoveredLinkChanged();
    // page() was replaced: by another mail's (`sameMail` false: the view
    // starts at its top) or by the same mail laid out again.
    void pageChanged(bool sameMail);
    // Every resource the document asked for, and whether it got it.
    void resourceRequested(int type, const QUrl& url, bool answered);
    // The message's last picture was decoded and laid out.
    void imagesSettled();

private:
    struct Shared;
    struct Sources;
    struct Layout;
    class Document;

    void start(const QString& html, std::shared_ptr<Sources> sources);
    void clear(const QString& html, std::shared_ptr<Sources> sources);
    void pictureDecoded(std::uint64_t generation, const QUrl& url, QImage picture);
    void layOut();
    void laidOut(std::uint64_t generation, std::uint64_t pictures, std::unique_ptr<QTextDocument> document);
    void requested(std::uint64_t generation, int type, const QUrl& url, bool answered);
    void show(std::unique_ptr<QTextDocument> document, bool sameMail);

    std::optional<QMMailLink> hoveredLink_;
    QMMailLinkDecider decider_;
    std::unique_ptr<QTextDocument> page_;

    // The mail last loaded, and how it is laid out.
    QString html_;
    std::shared_ptr<Sources> sources_;
    std::uint64_t generation_ = 0;
    int width_ = 600;
    QFont font_;
    qreal margin_ = 4;

    // The layout under way, and whether another is wanted after it.
    std::shared_ptr<Layout> layout_;
    bool layingOut_ = false;
    bool layOutAgain_ = false;
    // What page() shows: the mail's generation and the count of its
    // pictures decoded when its layout began.
    std::uint64_t shownGeneration_ = 0;
    std::uint64_t shownPictures_ = 0;
    bool settledTold_ = false;
    bool awaitingLoad_ = false;
    QTimer* pictures_ = nullptr;

    std::shared_ptr<Shared> shared_;
};
