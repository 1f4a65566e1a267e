#pragma once

// The page a caught mail is shown in. The mail is untrusted: its document
// runs no script (the rich-text engine has none), loads nothing from the
// network or the disk (only images of the same message named by "cid:" and
// inline "data:" images), and navigates nowhere (every link goes through the
// link decider). The page also keeps the link under the pointer, which the
// message view shows in the link status bar.
//
// Images cost memory by their pixels, not by their bytes (a few kilobytes of
// PNG can unpack to hundreds of megabytes). The page decodes each image away
// from the GUI thread, no larger than the document shows it and never above
// `maxImageSide` on either side, and decodes at most `maxDecodedPixels` for
// one message (and reads through at most `maxSourcePixels` of pictures);
// images past that show as placeholders. Until its picture is decoded an
// image takes no room; once decoded pictures come in, the places that show
// them are laid out again, at most once a frame.
//
// The view that shows `page()` reports the pointer's link with linkHovered()
// and clicks with navigate().

#include "Services/Mail/QMMailLink.hpp"
#include "Services/Mail/QMMailLinkDecider.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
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
    // the message or a "data:" image (its picture once decoded); for anything
    // else an empty answer, so that nothing falls back to reading a file.
    QVariant resource(int type, const QUrl& url);

    // Of the message shown: the pixels of the pictures decoded or being
    // decoded, the images shown as placeholders because the budget was
    // spent, and the pictures still being decoded.
    std::int64_t decodedPixels() const { return decodedPixels_; }
    int placeholderCount() const { return placeholders_; }
    int pendingImages() const { return pending_; }

    // The size a picture of `natural` size is decoded to when the document
    // shows it at `declared` (a side of 0: not given).
    static QSize decodedSize(QSize natural, QSizeF declared);

Q_SIGNALS:
    void hoveredLinkChanged();
    // Every resource the document asked for, and whether it got it.
    void resourceRequested(int type, const QUrl& url, bool answered);
    // The message's last picture was decoded and laid out.
    void imagesSettled();

private:
    struct Decoder;
    // Where and how large the document shows an image.
    struct Placement {
        std::vector<int> positions;
        QSizeF declared;
    };

    const Placement& placement(const QUrl& url);
    void pictureDecoded(std::uint64_t generation, const QUrl& url, QImage picture);
    void layOutDecoded();

    std::optional<QMMailLink> hoveredLink_;
    QMMailLinkDecider decider_;
    QTextDocument* page_ = nullptr;
    std::vector<QMMailParser::ContentPart> parts_;
    QHash<QUrl, QVariant> answered_;

    // The images of the document, read from it when it has changed since.
    QHash<QUrl, Placement> placements_;
    int placedLength_ = -1;

    std::shared_ptr<Decoder> decoder_;
    std::uint64_t generation_ = 0;
    std::int64_t decodedPixels_ = 0;
    std::int64_t sourcePixels_ = 0;
    int placeholders_ = 0;
    int pending_ = 0;
    std::vector<int> dirty_;
    QTimer* layout_ = nullptr;
};
