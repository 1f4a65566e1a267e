#include "Services/Mail/QMMailPreviewPage.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QTextBlock>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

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

// An image that is never null and takes no room: the engine reads an image's
// source as a file name when it gets no picture, so every refused or broken
// image, and every picture still being decoded, is this.
QImage blankImage() {
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// What an image past the message's budget shows: a faint box, stretched to
// the size the document gives it.
QImage placeholderImage() {
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(128, 128, 128, 40));
    QPainter painter(&image);
    painter.setPen(QColor(128, 128, 128, 110));
    painter.drawRect(0, 0, 23, 23);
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

QImage decode(const QByteArray& bytes, QSize size) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Readers that can decode straight to a smaller size do (JPEG, PNG);
    // the others decode and are scaled down.
    reader.setScaledSize(size);
    QImage picture = reader.read();
    // In the form the screen paints, so that the GUI thread converts nothing.
    if (!picture.isNull())
        picture.convertTo(picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return picture;
}

}  // namespace

// The pictures waiting to be decoded, decoded one after another on a thread
// of Qt's pool. Shared with that thread: `page` is cleared (under the lock)
// when the page goes, and a result is posted to the page only while it is
// there; results of an earlier message (`generation`) are dropped.
struct QMMailPreviewPage::Decoder : std::enable_shared_from_this<Decoder> {
    struct Job {
        std::uint64_t generation = 0;
        QUrl url;
        QByteArray bytes;
        QSize size;
    };

    std::mutex mutex;
    std::deque<Job> jobs;
    bool running = false;
    QMMailPreviewPage* page = nullptr;
    std::atomic<std::uint64_t> generation{0};

    void add(Job job) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        if (running) return;
        running = true;
        QThreadPool::globalInstance()->start([self = shared_from_this()] { self->drain(); });
    }

    void forgetAll(std::uint64_t now) {
        std::lock_guard lock(mutex);
        generation = now;
        jobs.clear();
    }

    void drain() {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty() || !page) {
                    running = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            if (job.generation != generation) continue;
            QImage picture = decode(job.bytes, job.size);
            std::lock_guard lock(mutex);
            if (!page) continue;
            QMetaObject::invokeMethod(
                page,
                [page = page, generation = job.generation, url = job.url, picture = std::move(picture)]() mutable {
                    page->pictureDecoded(generation, url, std::move(picture));
                },
                Qt::QueuedConnection);
        }
    }
};

QMMailPreviewPage::QMMailPreviewPage(QMMailLinkDecider linkDecider, QObject* parent)
    : QObject(parent), decider_(std::move(linkDecider)), page_(new Document(this)),
      decoder_(std::make_shared<Decoder>()) {
    page_->setUndoRedoEnabled(false);
    decoder_->page = this;
    layout_ = new QTimer(this);
    layout_->setSingleShot(true);
    layout_->setInterval(16);
    connect(layout_, &QTimer::timeout, this, &QMMailPreviewPage::layOutDecoded);
}

QMMailPreviewPage::~QMMailPreviewPage() {
    std::lock_guard lock(decoder_->mutex);
    decoder_->page = nullptr;
    decoder_->jobs.clear();
}

void QMMailPreviewPage::setHoveredLink(std::optional<QMMailLink> link) {
    if (hoveredLink_ == link) return;
    hoveredLink_ = std::move(link);
    Q_EMIT hoveredLinkChanged();
}

void QMMailPreviewPage::load(const QString& html, std::vector<QMMailParser::ContentPart> parts) {
    setHoveredLink(std::nullopt);
    decoder_->forgetAll(++generation_);
    layout_->stop();
    dirty_.clear();
    decodedPixels_ = 0;
    sourcePixels_ = 0;
    placeholders_ = 0;
    pending_ = 0;
    placements_.clear();
    placedLength_ = -1;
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

QSize QMMailPreviewPage::decodedSize(QSize natural, QSizeF declared) {
    if (natural.isEmpty()) return {};
    double width = declared.width() > 0 ? declared.width() : 0;
    double height = declared.height() > 0 ? declared.height() : 0;
    if (width <= 0 && height <= 0) {
        width = natural.width();
        height = natural.height();
    } else if (width <= 0) {
        width = height * natural.width() / natural.height();
    } else if (height <= 0) {
        height = width * natural.height() / natural.width();
    }
    // Never larger than the picture itself, nor than the cap on either side.
    width = std::min<double>(width, natural.width());
    height = std::min<double>(height, natural.height());
    const double scale = std::min({1.0, maxImageSide / width, maxImageSide / height});
    return QSize(std::max(1, static_cast<int>(std::lround(width * scale))),
                 std::max(1, static_cast<int>(std::lround(height * scale))));
}

const QMMailPreviewPage::Placement& QMMailPreviewPage::placement(const QUrl& url) {
    if (page_->characterCount() != placedLength_) {
        placements_.clear();
        for (auto block = page_->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const auto fragment = it.fragment();
                if (!fragment.isValid() || !fragment.charFormat().isImageFormat()) continue;
                const auto format = fragment.charFormat().toImageFormat();
                auto& place = placements_[QUrl(format.name())];
                for (int i = 0; i < fragment.length(); ++i) place.positions.push_back(fragment.position() + i);
                if (format.hasProperty(QTextFormat::ImageWidth))
                    place.declared.setWidth(std::max(place.declared.width(), format.width()));
                if (format.hasProperty(QTextFormat::ImageHeight))
                    place.declared.setHeight(std::max(place.declared.height(), format.height()));
            }
        placedLength_ = page_->characterCount();
    }
    static const Placement nowhere{{}, QSizeF(0, 0)};
    const auto it = placements_.constFind(url);
    return it == placements_.constEnd() ? nowhere : *it;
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
    if (!isImage) {
        answer = QVariant(QString());
    } else if (!bytes) {
        answer = blankImage();
    } else {
        // Only the header is read here; the picture is decoded elsewhere.
        QBuffer buffer;
        buffer.setData(*bytes);
        buffer.open(QIODevice::ReadOnly);
        const QSize natural = QImageReader(&buffer).size();
        const QSize size = decodedSize(natural, placement(url).declared);
        const std::int64_t pixels = static_cast<std::int64_t>(size.width()) * size.height();
        const std::int64_t source = static_cast<std::int64_t>(natural.width()) * natural.height();
        if (size.isEmpty()) {
            answer = blankImage();
        } else if (decodedPixels_ + pixels > maxDecodedPixels || sourcePixels_ + source > maxSourcePixels) {
            ++placeholders_;
            answer = placeholderImage();
        } else {
            decodedPixels_ += pixels;
            sourcePixels_ += source;
            ++pending_;
            decoder_->add({generation_, url, *bytes, size});
            answer = blankImage();
        }
    }
    answered_.insert(url, answer);
    return answer;
}

void QMMailPreviewPage::pictureDecoded(std::uint64_t generation, const QUrl& url, QImage picture) {
    if (generation != generation_) return;
    --pending_;
    // Kept as the screen's kind of picture (taking over the decoded pixels),
    // so that painting converts nothing.
    const QVariant shown =
        picture.isNull() ? QVariant(blankImage()) : QVariant(QPixmap::fromImage(std::move(picture)));
    answered_.insert(url, shown);
    page_->addResource(QTextDocument::ImageResource, url, shown);
    const auto& place = placement(url);
    dirty_.insert(dirty_.end(), place.positions.begin(), place.positions.end());
    if (!layout_->isActive()) layout_->start();
}

void QMMailPreviewPage::layOutDecoded() {
    if (!dirty_.empty()) {
        // One pass over the stretch that holds every picture that came in.
        const auto [first, last] = std::minmax_element(dirty_.begin(), dirty_.end());
        const int from = *first;
        const int length = *last - *first + 1;
        dirty_.clear();
        page_->markContentsDirty(from, length);
    }
    if (pending_ == 0) Q_EMIT imagesSettled();
}
