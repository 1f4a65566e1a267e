#include "Services/Mail/QMMailPreviewPage.hpp"

#include "Services/Async/QMBackgroundWork.hpp"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QHash>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextObjectInterface>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace {

// An image that is never null and takes no room: every refused or broken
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

QSizeF pictureSize(const QVariant& picture) {
    if (picture.userType() == QMetaType::QPixmap) return picture.value<QPixmap>().deviceIndependentSize();
    if (picture.userType() == QMetaType::QImage) return picture.value<QImage>().deviceIndependentSize();
    return {};
}

// The images of a mail's documents: sized and painted from what the page
// answers for them, and nothing else (the engine's own handler would look
// for files beside a name it gets no picture for). A side the document does
// not give follows the picture's proportions.
class ImageHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    using QObject::QObject;

    QSizeF intrinsicSize(QTextDocument* document, int, const QTextFormat& format) override {
        const QTextImageFormat image = format.toImageFormat();
        const bool hasWidth = image.hasProperty(QTextFormat::ImageWidth);
        const bool hasHeight = image.hasProperty(QTextFormat::ImageHeight);
        QSizeF size(qRound(image.width()), qRound(image.height()));
        if (hasWidth && hasHeight) return size;
        const QSizeF natural = pictureSize(document->resource(QTextDocument::ImageResource, QUrl(image.name())));
        if (natural.isEmpty()) return QSizeF(hasWidth ? size.width() : 0, hasHeight ? size.height() : 0);
        if (!hasWidth)
            size.setWidth(hasHeight ? qRound(size.height() * natural.width() / natural.height()) : natural.width());
        if (!hasHeight)
            size.setHeight(hasWidth ? qRound(size.width() * natural.height() / natural.width()) : natural.height());
        return size;
    }

    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int,
                    const QTextFormat& format) override {
        const QVariant picture =
            document->resource(QTextDocument::ImageResource, QUrl(format.toImageFormat().name()));
        if (picture.userType() == QMetaType::QPixmap) {
            const QPixmap pixmap = picture.value<QPixmap>();
            painter->drawPixmap(rect, pixmap, QRectF(pixmap.rect()));
        } else if (picture.userType() == QMetaType::QImage) {
            const QImage image = picture.value<QImage>();
            painter->drawImage(rect, image, QRectF(image.rect()));
        }
    }
};

}  // namespace

// What the page shares with the threads that work for it: `page` is cleared
// (under the lock) when the page goes, and anything is posted to the page
// only while it is there; work of an earlier message (`generation`) is
// dropped. Pictures waiting to be decoded are decoded one after another on a
// thread of the application's pool.
struct QMMailPreviewPage::Shared : std::enable_shared_from_this<Shared> {
    struct Job {
        std::uint64_t generation = 0;
        QUrl url;
        QByteArray bytes;
        QSize size;
    };

    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Job> jobs;
    bool running = false;  // a thread decodes
    int working = 0;       // layouts, and pages let go of, under way
    QMMailPreviewPage* page = nullptr;
    std::atomic<std::uint64_t> generation{0};

    // The page goes: nothing more is posted to it, and it waits for the
    // work under way (which reads fonts and image formats the application
    // tears down once the window has gone).
    void pageGone() {
        std::unique_lock lock(mutex);
        page = nullptr;
        jobs.clear();
        idle.wait(lock, [this] { return !running && working == 0; });
    }

    // Runs `call` with the page on its thread, if the page is still there.
    bool post(std::function<void(QMMailPreviewPage*)> call) {
        std::lock_guard lock(mutex);
        return postLocked(std::move(call));
    }

    bool postLocked(std::function<void(QMMailPreviewPage*)> call) {
        if (!page) return false;
        QMetaObject::invokeMethod(
            page, [page = page, call = std::move(call)] { call(page); }, Qt::QueuedConnection);
        return true;
    }

    void add(Job job) {
        std::lock_guard lock(mutex);
        if (!page) return;
        jobs.push_back(std::move(job));
        if (running) return;
        running = true;
        qm::background::run([self = shared_from_this()] { self->drain(); });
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
                    idle.notify_all();
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            if (job.generation != generation) continue;
            QImage picture = decode(job.bytes, job.size);
            post([generation = job.generation, url = job.url, picture = std::move(picture)](
                     QMMailPreviewPage* page) mutable { page->pictureDecoded(generation, url, std::move(picture)); });
        }
    }
};

// What one message's documents get for the resources they ask for, asked by
// the layouts on threads of the application's pool and by the shown page as
// it paints: each resource is answered once and then kept, and the message's
// picture budget is spent here.
struct QMMailPreviewPage::Sources {
    Sources(std::uint64_t generation, std::vector<QMMailParser::ContentPart> parts, std::string source,
            std::shared_ptr<Shared> shared)
        : generation(generation), shared(std::move(shared)), parts_(std::move(parts)), source_(std::move(source)) {}

    const std::uint64_t generation;
    const std::shared_ptr<Shared> shared;

    // The message's parts with a Content-ID: given, or read from its source
    // the first time they are wanted (on whichever thread wants them).
    const std::vector<QMMailParser::ContentPart>& parts() {
        std::call_once(partsRead_, [this] {
            if (source_.empty()) return;
            parts_ = QMMailParser::contentParts(source_);
            std::string().swap(source_);
        });
        return parts_;
    }

    mutable std::mutex mutex;
    QHash<QUrl, QVariant> answered;
    std::int64_t decodedPixels = 0;
    std::int64_t sourcePixels = 0;
    int placeholders = 0;
    int pending = 0;
    std::uint64_t pictures = 0;  // pictures decoded and answered

    // `declared` tells the size the asking document shows an image at.
    QVariant resource(int type, const QUrl& url, const std::function<QSizeF()>& declared) {
        {
            std::lock_guard lock(mutex);
            if (auto it = answered.constFind(url); it != answered.constEnd()) return *it;
        }
        const bool isImage = type == QTextDocument::ImageResource;
        std::optional<QByteArray> bytes;
        if (isImage && url.scheme().compare(QLatin1String("cid"), Qt::CaseInsensitive) == 0) {
            const auto id = QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
            for (const auto& part : parts())
                if (part.contentID == id) {
                    bytes = QByteArray::fromStdString(part.bytes);
                    break;
                }
        } else if (isImage && url.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0) {
            bytes = dataImage(url);
        }
        QSize natural;
        QSizeF shownAt;
        if (bytes) {
            // Only the header is read here; the picture is decoded elsewhere.
            QBuffer buffer;
            buffer.setData(*bytes);
            buffer.open(QIODevice::ReadOnly);
            natural = QImageReader(&buffer).size();
            shownAt = declared();
        }
        std::lock_guard lock(mutex);
        // Another document of the message may have asked meanwhile.
        if (auto it = answered.constFind(url); it != answered.constEnd()) return *it;
        QVariant answer;
        if (!isImage) {
            answer = QVariant(QString());
        } else if (!bytes) {
            answer = blankImage();
        } else {
            const QSize size = decodedSize(natural, shownAt);
            const std::int64_t pixels = static_cast<std::int64_t>(size.width()) * size.height();
            const std::int64_t source = static_cast<std::int64_t>(natural.width()) * natural.height();
            if (size.isEmpty()) {
                answer = blankImage();
            } else if (decodedPixels + pixels > maxDecodedPixels || sourcePixels + source > maxSourcePixels) {
                ++placeholders;
                answer = placeholderImage();
            } else {
                decodedPixels += pixels;
                sourcePixels += source;
                ++pending;
                shared->add({generation, url, *bytes, size});
                answer = blankImage();
            }
        }
        answered.insert(url, answer);
        shared->post([generation = generation, type, url, given = bytes.has_value()](QMMailPreviewPage* page) {
            page->requested(generation, type, url, given);
        });
        return answer;
    }

    void decoded(const QUrl& url, QVariant picture) {
        std::lock_guard lock(mutex);
        answered.insert(url, std::move(picture));
        --pending;
        ++pictures;
    }

private:
    std::once_flag partsRead_;
    std::vector<QMMailParser::ContentPart> parts_;
    std::string source_;
};

// A document of a mail: every resource it needs comes from the message's
// sources (none at all for the empty page).
class QMMailPreviewPage::Document : public QTextDocument {
public:
    explicit Document(std::shared_ptr<Sources> sources) : sources_(std::move(sources)) {}

protected:
    QVariant loadResource(int type, const QUrl& name) override {
        if (!sources_) return type == QTextDocument::ImageResource ? QVariant(blankImage()) : QVariant(QString());
        return sources_->resource(type, name, [this, &name] { return declaredSize(name); });
    }

private:
    // The largest size the document gives the image named `url` (a side of
    // 0: not given), read from the document when it has changed since.
    QSizeF declaredSize(const QUrl& url) {
        if (characterCount() != declaredLength_) {
            declared_.clear();
            for (auto block = begin(); block.isValid(); block = block.next())
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    const auto fragment = it.fragment();
                    if (!fragment.isValid() || !fragment.charFormat().isImageFormat()) continue;
                    const auto format = fragment.charFormat().toImageFormat();
                    auto& size = declared_[QUrl(format.name())];
                    if (format.hasProperty(QTextFormat::ImageWidth))
                        size.setWidth(std::max(size.width(), format.width()));
                    if (format.hasProperty(QTextFormat::ImageHeight))
                        size.setHeight(std::max(size.height(), format.height()));
                }
            declaredLength_ = characterCount();
        }
        return declared_.value(url, QSizeF(0, 0));
    }

    std::shared_ptr<Sources> sources_;
    QHash<QUrl, QSizeF> declared_;
    int declaredLength_ = -1;
};

// One layout of a mail, on a thread of the application's pool: the document is made,
// read and laid out whole there, and handed to the page's thread only then.
struct QMMailPreviewPage::Layout {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Sources> sources;
    QString html;
    QFont font;
    qreal margin = 0;
    int width = 0;
    std::uint64_t pictures = 0;

    void run() const {
        const auto generation = sources->generation;
        std::unique_ptr<QTextDocument> document;
        if (shared->generation == generation) {
            document = std::make_unique<Document>(sources);
            document->setUndoRedoEnabled(false);
            document->setDefaultFont(font);
            document->setDocumentMargin(margin);
            document->documentLayout()->registerHandler(QTextFormat::ImageObject, new ImageHandler(document.get()));
            document->setHtml(html);
            document->setPageSize(QSizeF(width, -1));
            (void)document->documentLayout()->documentSize();  // the whole of it, now
        }
        // A layout of an earlier message goes here; the page still hears of
        // its end, to start the next.
        std::lock_guard lock(shared->mutex);
        --shared->working;
        shared->idle.notify_all();
        if (!shared->page || shared->generation != generation) {
            document.reset();
            if (!shared->page) return;
        }
        if (document) document->moveToThread(shared->page->thread());
        auto holder = std::make_shared<std::unique_ptr<QTextDocument>>(std::move(document));
        shared->postLocked([generation, pictures = pictures, holder](QMMailPreviewPage* page) {
            page->laidOut(generation, pictures, std::move(*holder));
        });
    }
};

QMMailPreviewPage::QMMailPreviewPage(QMMailLinkDecider linkDecider, QObject* parent)
    : QObject(parent), decider_(std::move(linkDecider)), page_(std::make_unique<Document>(nullptr)),
      shared_(std::make_shared<Shared>()) {
    page_->setUndoRedoEnabled(false);
    shared_->page = this;
    pictures_ = new QTimer(this);
    pictures_->setSingleShot(true);
    pictures_->setInterval(16);
    connect(pictures_, &QTimer::timeout, this, &QMMailPreviewPage::layOut);
}

QMMailPreviewPage::~QMMailPreviewPage() { shared_->pageGone(); }

void QMMailPreviewPage::setHoveredLink(std::optional<QMMailLink> link) {
    if (hoveredLink_ == link) return;
    hoveredLink_ = std::move(link);
    Q_EMIT hoveredLinkChanged();
}

void QMMailPreviewPage::setPageWidth(int width) {
    width = std::max(width, 1);
    if (width == width_) return;
    width_ = width;
    if (sources_) layOut();
}

void QMMailPreviewPage::setDefaultFont(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    page_->setDefaultFont(font);
    if (sources_) layOut();
}

void QMMailPreviewPage::setDocumentMargin(qreal margin) {
    if (margin == margin_) return;
    margin_ = margin;
    if (sources_) layOut();
}

void QMMailPreviewPage::load(const QString& html, std::vector<QMMailParser::ContentPart> parts) {
    start(html, std::make_shared<Sources>(generation_ + 1, std::move(parts), std::string(), shared_));
}

void QMMailPreviewPage::load(const QString& html, std::string source) {
    start(html, std::make_shared<Sources>(generation_ + 1, std::vector<QMMailParser::ContentPart>{}, std::move(source),
                                          shared_));
}

void QMMailPreviewPage::expectLoad() {
    clear(QString(), nullptr);
    awaitingLoad_ = true;
}

void QMMailPreviewPage::start(const QString& html, std::shared_ptr<Sources> sources) {
    clear(html, std::move(sources));
    layOut();
}

void QMMailPreviewPage::clear(const QString& html, std::shared_ptr<Sources> sources) {
    setHoveredLink(std::nullopt);
    shared_->forgetAll(++generation_);
    pictures_->stop();
    settledTold_ = false;
    awaitingLoad_ = false;
    html_ = html;
    sources_ = std::move(sources);
    auto empty = std::make_unique<Document>(nullptr);
    empty->setUndoRedoEnabled(false);
    empty->setDefaultFont(font_);
    show(std::move(empty), false);
}

bool QMMailPreviewPage::isSettled() const {
    if (awaitingLoad_) return false;
    if (!sources_) return true;
    if (shownGeneration_ != generation_ || layingOut_ || pictures_->isActive()) return false;
    std::lock_guard lock(sources_->mutex);
    return sources_->pending == 0 && shownPictures_ == sources_->pictures;
}

void QMMailPreviewPage::layOut() {
    pictures_->stop();
    if (!sources_) return;
    if (layingOut_) {
        layOutAgain_ = true;
        return;
    }
    layingOut_ = true;
    layOutAgain_ = false;
    std::uint64_t pictures = 0;
    {
        std::lock_guard lock(sources_->mutex);
        pictures = sources_->pictures;
    }
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->working;
    }
    qm::background::run(
        [layout = Layout{shared_, sources_, html_, font_, margin_, width_, pictures}] { layout.run(); });
}

void QMMailPreviewPage::laidOut(std::uint64_t generation, std::uint64_t pictures,
                                std::unique_ptr<QTextDocument> document) {
    layingOut_ = false;
    if (document && generation == generation_) {
        const bool sameMail = shownGeneration_ == generation;
        shownGeneration_ = generation;
        shownPictures_ = pictures;
        show(std::move(document), sameMail);
    }
    if (layOutAgain_ || generation != generation_) {
        layOut();
        return;
    }
    if (!settledTold_ && pictures > 0 && isSettled()) {
        settledTold_ = true;
        Q_EMIT imagesSettled();
    }
}

void QMMailPreviewPage::show(std::unique_ptr<QTextDocument> document, bool sameMail) {
    // The view lets go of the page shown before before it goes.
    auto before = std::exchange(page_, std::move(document));
    Q_EMIT pageChanged(sameMail);
    // Which goes away from the GUI thread: a mail's document, and with the
    // last of them its pictures, take milliseconds to free.
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->working;
    }
    before->moveToThread(nullptr);
    qm::background::run([shared = shared_, gone = before.release()] {
        gone->moveToThread(QThread::currentThread());
        delete gone;
        std::lock_guard lock(shared->mutex);
        --shared->working;
        shared->idle.notify_all();
    });
}

void QMMailPreviewPage::requested(std::uint64_t generation, int type, const QUrl& url, bool answered) {
    if (generation == generation_) Q_EMIT resourceRequested(type, url, answered);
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

std::int64_t QMMailPreviewPage::decodedPixels() const {
    if (!sources_) return 0;
    std::lock_guard lock(sources_->mutex);
    return sources_->decodedPixels;
}

int QMMailPreviewPage::placeholderCount() const {
    if (!sources_) return 0;
    std::lock_guard lock(sources_->mutex);
    return sources_->placeholders;
}

int QMMailPreviewPage::pendingImages() const {
    if (!sources_) return 0;
    std::lock_guard lock(sources_->mutex);
    return sources_->pending;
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

void QMMailPreviewPage::pictureDecoded(std::uint64_t generation, const QUrl& url, QImage picture) {
    if (generation != generation_ || !sources_) return;
    // Kept as the screen's kind of picture (taking over the decoded pixels),
    // so that painting converts nothing.
    sources_->decoded(url, picture.isNull() ? QVariant(blankImage()) : QVariant(QPixmap::fromImage(std::move(picture))));
    // Pictures that come in together are laid out together.
    if (!pictures_->isActive()) pictures_->start();
}

#include "QMMailPreviewPage.moc"
