#include "Services/Mail/QMMailPreviewPage.hpp"

#include <QByteArray>
#include <QImage>
#include <QTextDocument>

namespace {

// The document of the page: every resource it needs comes from the page.
class Document : public QTextDocument {
public:
    Document(QMMailPreviewPage* page) : QTextDocument(page), page_(page) {}

protected:
    QVariant loadResource(int type, const QUrl& name) override { return page_->resource(type, name); }

private:
    QMMailPreviewPage* page_;
};

// An image that is never null: the engine reads an image's source as a file
// name when it gets no picture, so every refused or broken image is this.
QImage placeholderImage() {
    QImage image(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// The bytes of a "data:" URL whose media type is an image; none otherwise.
std::optional<QByteArray> dataImage(const QUrl& url) {
    const QByteArray text = url.toString(QUrl::FullyEncoded).toLatin1();
    const int comma = text.indexOf(',');
    if (comma < 0) return std::nullopt;
    const QByteArray header = text.mid(5, comma - 5).toLower();  // after "data:"
    if (!header.startsWith("image/")) return std::nullopt;
    const QByteArray payload = QByteArray::fromPercentEncoding(text.mid(comma + 1));
    if (header.endsWith(";base64")) return QByteArray::fromBase64(payload);
    return payload;
}

}  // namespace

QMMailPreviewPage::QMMailPreviewPage(QMMailLinkDecider linkDecider, QObject* parent)
    : QObject(parent), decider_(std::move(linkDecider)), page_(new Document(this)) {
    page_->setUndoRedoEnabled(false);
}

QMMailPreviewPage::~QMMailPreviewPage() = default;

void QMMailPreviewPage::setHoveredLink(std::optional<QMMailLink> link) {
    if (hoveredLink_ == link) return;
    hoveredLink_ = std::move(link);
    Q_EMIT hoveredLinkChanged();
}

void QMMailPreviewPage::load(const QString& html, std::vector<QMMailParser::ContentPart> parts) {
    setHoveredLink(std::nullopt);
    parts_ = std::move(parts);
    answered_.clear();
    page_->clear();
    page_->setHtml(html);
}

void QMMailPreviewPage::linkHovered(const QUrl& url) {
    if (url.isEmpty()) {
        setHoveredLink(std::nullopt);
        return;
    }
    const QUrl resolved = QMMailLinkDecider::resolvedInDocument(url);
    // A reference that is no URL still shows, as a link that will not open.
    const QString text = resolved.isValid() ? resolved.toString(QUrl::FullyEncoded) : resolved.toString();
    if (!resolved.isValid()) {
        setHoveredLink(QMMailLink{text.trimmed().toStdString(), QMMailLink::Disposition::blocked, std::nullopt});
        return;
    }
    setHoveredLink(QMMailLink::make(text.toStdString()));
}

QMMailLinkDecider::Decision QMMailPreviewPage::navigate(const QUrl& url) {
    return decider_.decidePolicy(QMMailLinkDecider::resolvedInDocument(url));
}

QVariant QMMailPreviewPage::resource(int type, const QUrl& url) {
    if (auto it = answered_.constFind(url); it != answered_.constEnd()) return *it;
    const bool isImage = type == QTextDocument::ImageResource;
    std::optional<QByteArray> bytes;
    if (isImage && url.scheme().compare(QLatin1String("cid"), Qt::CaseInsensitive) == 0) {
        const auto id = QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
        for (const auto& part : parts_)
            if (part.contentID == id) {
                bytes = QByteArray::fromStdString(part.bytes);
                break;
            }
    } else if (isImage && url.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0) {
        bytes = dataImage(url);
    }
    Q_EMIT resourceRequested(type, url, bytes.has_value());
    QVariant answer;
    if (isImage) {
        QImage image;
        if (bytes) image = QImage::fromData(*bytes);
        answer = image.isNull() ? placeholderImage() : image;
    } else {
        answer = QVariant(QString());
    }
    answered_.insert(url, answer);
    return answer;
}
