/*
 * Shows one mail: a header with its fields and attachments, and a body that switches between HTML,
 * text and source. Content comes in through setMessage, which the constructor calls too; it
 * rebuilds the header, fills the text views, loads the HTML if the message id is new, and then
 * shows a mode. Large texts, large HTML bodies and long attachment lists are filled by coroutines
 * held in textFill_, htmlLoad_ and attachmentFill_, and assigning an empty task ends the one
 * before. Those coroutines check a QPointer to the view after they resume.
 */
#include "Views/Mail/QMMailDetailView.hpp"
#include "Views/Widgets/QMElidedLabel.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Async/QMBackgroundWork.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Mail/QMHTMLUtilities.hpp"
#include "Services/Mail/QMMailHTMLSimplifier.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailPreviewPage.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Views/Mail/QMMailLinkStatusBar.hpp"
#include "Views/Mail/QMMailPreviewView.hpp"
#include "Views/Mail/QMMailStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QButtonGroup>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QCoreApplication>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

namespace {

// The opening of the page that document() puts around a mail's HTML. It leaves the body element
// open, and document() adds the closing tags.
constexpr const char* documentHead =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<style>\n"
    "  :root { color-scheme: light dark; }\n"
    "  body { font-family: -apple-system, BlinkMacSystemFont, 'Helvetica Neue', sans-serif; margin: 16px; "
    "line-height: 1.5; }\n"
    "  img { max-width: 100%; height: auto; }\n"
    "</style>\n"
    "</head>\n"
    "<body>";

using qm::mailstyle::secondary;
QFont relativeFont(const QFont& base, qreal delta, QFont::Weight weight = QFont::Normal) {
    return qm::mailstyle::sized(base, delta, weight);
}

QLabel* selectableLabel(const QString& text, QWidget* parent) {
    auto* label = qm::outside::label(text, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A header line shows this much of its text at most: more would not fit its
// lines anyway, and laying out a megabyte of subject would stall the window.
constexpr qsizetype kHeaderCharacters = 1000;
// The subject takes at most this many lines, so that the rows under it stay.
constexpr int kSubjectLines = 3;
// Bytes of a message above which it is freed away from the GUI thread.
constexpr std::size_t kFreedAway = 1 << 20;
// Attachment rows shown at once, and the room between them.
constexpr int kAttachmentRows = 3;
// Used both as the spacing of the row layouts and in the scroller's height in addAttachmentList.
// The two have to agree, or the last visible row is cut or leaves a gap.
constexpr int kAttachmentSpacing = 4;

QString dateText(const QMDate& date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    QLocale locale;
    // The time with seconds, without the zone the long format adds.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // In a Qt time format the zone is a run of the letter t, so “h:mm:ss AP tttt” becomes “h:mm:ss
    // AP”. Double spaces that this may leave are made single, and trimmed() below takes off one at
    // either end.
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*t+"))).replace(QStringLiteral("  "), QStringLiteral(" "));
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ") +
           locale.toString(local.time(), timeFormat.trimmed());
}

// The background of an attachment row.
class AttachmentRow : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The text colour at 6 % opacity gives a faint tint that works on light and dark
        // backgrounds alike.
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.06f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
};

}  // namespace

// Makes the widgets that stay for the life of the view; rebuildHeader makes the fields, the
// attachment list and the partial notice anew for each message. setMessage has to come last,
// because it uses the preview, the picker, the text views and the status bar.
QMMailDetailView::QMMailDetailView(QMMailMessage message, std::function<void()> onDelete,
                                   QMMailLinkDecider linkDecider, QWidget* parent)
    : QWidget(parent), message_(std::move(message)), onDelete_(std::move(onDelete)) {
    setObjectName(QStringLiteral("mailDetail"));
    preview_ = new QMMailPreviewPage(std::move(linkDecider), this);
    preview_->setDocumentMargin(16);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("mailHeader"));
    headerColumn_ = new QVBoxLayout(header);
    headerColumn_->setContentsMargins(16, 12, 16, 12);
    headerColumn_->setSpacing(8);
    auto* subjectRow = new QHBoxLayout;
    subject_ = selectableLabel(QString(), header);
    subject_->setObjectName(QStringLiteral("mailSubject"));
    subject_->setFont(relativeFont(font(), 4, QFont::DemiBold));
    subject_->setWordWrap(true);
    // Room for three lines and two pixels more; the rest is clipped. A subject of more than 120
    // characters also gets a tooltip in rebuildHeader.
    subject_->setMaximumHeight(subject_->fontMetrics().lineSpacing() * kSubjectLines + 2);
    auto* trash = new QToolButton(header);
    trash->setObjectName(QStringLiteral("deleteMessage"));
    trash->setAutoRaise(true);
    trash->setToolTip(QStringLiteral("Delete this message"));
    trash->setAccessibleName(QStringLiteral("Delete"));
    trash->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("trash"), qm::mailstyle::destructive(), 16, devicePixelRatioF())));
    connect(trash, &QToolButton::clicked, this, [this] {
        // Read at the click, so the button calls the handler that the last setMessage passed in.
        if (onDelete_) onDelete_();
    });
    subjectRow->addWidget(subject_, 1, Qt::AlignTop);
    subjectRow->addWidget(trash, 0, Qt::AlignTop);
    headerColumn_->addLayout(subjectRow);
    column->addWidget(header);

    auto divider = [this] {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        QPalette p = line->palette();
        QColor c = p.color(QPalette::WindowText);
        c.setAlphaF(0.15f);
        p.setColor(QPalette::WindowText, c);
        line->setPalette(p);
        return line;
    };
    column->addWidget(divider());

    pickerRow_ = new QWidget(this);
    pickerRow_->setObjectName(QStringLiteral("modePicker"));
    auto* pickerColumn = new QVBoxLayout(pickerRow_);
    pickerColumn->setContentsMargins(0, 0, 0, 0);
    pickerColumn->setSpacing(0);
    auto* segments = new QHBoxLayout;
    segments->setContentsMargins(8, 8, 8, 8);
    segments->setSpacing(0);
    picker_ = new QButtonGroup(this);
    picker_->setExclusive(true);
    for (auto mode : {BodyMode::html, BodyMode::text, BodyMode::source}) {
        auto* segment = new QPushButton(title(mode), pickerRow_);
        segment->setObjectName(QStringLiteral("mode-") + title(mode));
        segment->setCheckable(true);
        segment->setAccessibleDescription(QStringLiteral("View"));
        // The enum value is the button's id: the idClicked handler casts it back to a BodyMode,
        // and rebuildPicker finds each button by it.
        picker_->addButton(segment, static_cast<int>(mode));
        segments->addWidget(segment);
    }
    segments->addStretch(1);
    // idClicked comes from clicks and not from setChecked, so rebuildPicker can set the checked
    // button without leading back into setMode.
    connect(picker_, &QButtonGroup::idClicked, this, [this](int id) { setMode(static_cast<BodyMode>(id)); });
    pickerColumn->addLayout(segments);
    pickerColumn->addWidget(divider());
    column->addWidget(pickerRow_);

    body_ = new QStackedWidget(this);
    // The HTML mode: a notice when the mail is shown simplified, then the
    // preview.
    htmlPage_ = new QWidget(body_);
    auto* htmlColumn = new QVBoxLayout(htmlPage_);
    htmlColumn->setContentsMargins(0, 0, 0, 0);
    htmlColumn->setSpacing(0);
    simplified_ = new QLabel(htmlPage_);
    simplified_->setObjectName(QStringLiteral("mailSimplifiedNotice"));
    simplified_->setTextFormat(Qt::PlainText);
    simplified_->setWordWrap(true);
    simplified_->setContentsMargins(16, 8, 16, 8);
    simplified_->setFont(relativeFont(font(), -2));
    {
        QPalette p = simplified_->palette();
        p.setColor(QPalette::WindowText, secondary(palette()));
        simplified_->setPalette(p);
    }
    simplified_->hide();
    htmlColumn->addWidget(simplified_);
    browser_ = new QMMailPreviewView(htmlPage_);
    browser_->setObjectName(QStringLiteral("mailPreview"));
    browser_->setAccessibleName(QStringLiteral("Message"));
    browser_->setFrameShape(QFrame::NoFrame);
    browser_->viewport()->setAutoFillBackground(false);
    // Documents are laid out by the page, away from the GUI thread, at the
    // view's width and in its font; the view shows each one it is given.
    preview_->setDefaultFont(browser_->font());
    // The first width is handed over here; after that, layoutWidthChanged passes on each change.
    preview_->setPageWidth(browser_->layoutWidth());
    browser_->setDocument(preview_->page());
    connect(browser_, &QMMailPreviewView::layoutWidthChanged, preview_, &QMMailPreviewPage::setPageWidth);
    connect(preview_, &QMMailPreviewPage::pageChanged, browser_,
            [this](bool sameMail) { browser_->setDocument(preview_->page(), sameMail); });
    // Nothing a mail links to opens inside the preview: every click goes to
    // the link decider.
    connect(browser_, &QMMailPreviewView::anchorClicked, this, [this](const QUrl& url) {
        // Only a click the decider allows goes further, and then only to scroll to the link's
        // fragment in the page already shown. An allowed link without a fragment moves nothing
        // here.
        if (preview_->navigate(url) == QMMailLinkDecider::Decision::allow) {
            const auto inside = QMMailLinkDecider::resolvedInDocument(url);
            if (inside.hasFragment()) browser_->scrollToAnchor(inside.fragment());
        }
    });
    connect(browser_, &QMMailPreviewView::highlighted, preview_, &QMMailPreviewPage::linkHovered);
    // Two objects are watched: the viewport for the pointer leaving it, and the browser for a
    // resize, which moves the status bar's place.
    browser_->viewport()->installEventFilter(this);
    browser_->installEventFilter(this);
    statusBar_ = new QMMailLinkStatusBar(browser_);
    statusBar_->hide();
    connect(preview_, &QMMailPreviewPage::hoveredLinkChanged, this, &QMMailDetailView::followHoveredLink);

    text_ = new QPlainTextEdit(body_);
    text_->setObjectName(QStringLiteral("mailText"));
    text_->setAccessibleName(QStringLiteral("Message"));
    text_->setReadOnly(true);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->document()->setDocumentMargin(16);
    // The view is read-only, so an undo history would only use memory for the pieces that
    // fillLargeTexts inserts.
    text_->document()->setUndoRedoEnabled(false);
    source_ = new QPlainTextEdit(body_);
    source_->setObjectName(QStringLiteral("mailSource"));
    source_->setAccessibleName(QStringLiteral("Message Source"));
    source_->setReadOnly(true);
    source_->setFrameShape(QFrame::NoFrame);
    source_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    source_->document()->setDocumentMargin(16);
    source_->document()->setUndoRedoEnabled(false);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Two points smaller than the view's font, but not below 7: from 11 points it gets 9, and from
    // 8 it gets 7 rather than 6. A font sized in pixels reports -1 and gets 7 as well.
    mono.setPointSizeF(qMax(7.0, font().pointSizeF() - 2));
    source_->setFont(mono);
    htmlColumn->addWidget(browser_, 1);
    body_->addWidget(htmlPage_);
    body_->addWidget(text_);
    body_->addWidget(source_);
    column->addWidget(body_, 1);

    // shown_ is still false at this point, so setMessage takes the message as a new one and loads
    // its HTML, although message_ has held it since the start of the constructor.
    auto shown = std::move(message_);
    setMessage(std::move(shown), onDelete_);
}

QMMailDetailView::~QMMailDetailView() {
    // The preview shows the page's document: the view goes first.
    delete browser_;
    // eventFilter tests browser_ before it uses it, so the pointer must not be left dangling.
    browser_ = nullptr;
}

QString QMMailDetailView::title(BodyMode mode) {
    switch (mode) {
    case BodyMode::html: return QStringLiteral("HTML");
    case BodyMode::text: return QStringLiteral("Text");
    case BodyMode::source: return QStringLiteral("Source");
    }
    return {};
}

// The order is the order of preference, and setMessage opens a new message in the first mode.
// Source is added without a condition, so the list is never empty and front() is valid. A body
// that is present but empty counts as missing.
std::vector<QMMailDetailView::BodyMode> QMMailDetailView::availableModes(const QMMailMessage& message) {
    std::vector<BodyMode> modes;
    if (message.htmlBody && !message.htmlBody->empty()) modes.push_back(BodyMode::html);
    if (message.textBody && !message.textBody->empty()) modes.push_back(BodyMode::text);
    modes.push_back(BodyMode::source);
    return modes;
}

// Uses no widget and no member, which lets loadLargeHTML run it away from the GUI thread.
QMMailDetailView::Document QMMailDetailView::document(const std::string& htmlBody) {
    // Bounded first: the simplifier reads no further than it keeps, so a huge
    // body costs no more than a large one; cleaning what it kept removes only.
    auto bounded = QMMailHTMLSimplifier::simplify(htmlBody);
    Document shown;
    shown.html = QString::fromUtf8(documentHead) + QString::fromStdString(QMHTMLUtilities::sanitizeHTML(bounded.html)) +
                 QStringLiteral("</body>\n</html>");
    // The markup has already gone into shown.html. Clearing it here keeps the document from
    // carrying the body twice; simplifiedNotice needs only the flags that remain.
    bounded.html.clear();
    shown.bounds = std::move(bounded);
    return shown;
}

// An empty result means that nothing was simplified, and showDocument then hides the notice. A
// shortened message is reported as such, without the layout reasons that may also apply.
QString QMMailDetailView::simplifiedNotice(const Document& document, const QMMailMessage& message) {
    const auto& bounds = document.bounds;
    if (!bounds.simplified()) return {};
    const bool hasText = message.textBody && !message.textBody->empty();
    const QString whole = hasText ? QStringLiteral("Text shows the message in full.")
                                  : QStringLiteral("Source shows the message in full.");
    if (bounds.shortened)
        return QStringLiteral("Only the beginning of this message is shown here: ") +
               (bounds.tooLong ? QStringLiteral("all of it would take too long to lay out. ")
                               : QStringLiteral("it nests too deeply to lay out. ")) +
               whole;
    QStringList reasons;
    if (bounds.nestedTooDeeply) reasons << QStringLiteral("it nests too deeply");
    if (bounds.tablesTooLarge) reasons << QStringLiteral("its tables are too large");
    if (bounds.spansNarrowed) reasons << QStringLiteral("a table cell spans too many columns");
    QString why = reasons.join(QStringLiteral(", "));
    // Turns the last comma into “and”: two reasons read “a and b”, three read “a, b and c”. This
    // relies on the last reason having no comma of its own. A single reason has none to replace,
    // so it is left alone.
    if (reasons.size() > 1) why.replace(why.lastIndexOf(QStringLiteral(", ")), 2, QStringLiteral(" and "));
    return QStringLiteral("This message\u2019s layout is shown simplified: ") + why +
           QStringLiteral(" to lay out quickly. ") + whole;
}

// Returns an empty text for a message that isn't partial, and rebuildHeader then makes no label.
// Otherwise it tells three cases apart: just a summary, a message without its attachments' bytes,
// and one that lacks only its source.
QString QMMailDetailView::partialNotice(const QMMailMessage& message) {
    if (!qm::mail::isPartial(message)) return {};
    const QString tooLarge = QStringLiteral("This message is too large to fetch whole: ");
    if (message.headers.empty() && !message.textBody && !message.htmlBody) {
        // Its summary: as many attachments as the summary could list.
        const auto count = message.attachments.size();
        if (count == 0)
            return tooLarge + QStringLiteral("only its addresses and subject are shown here, not its body or source.");
        // One attachment reads “the first attachment”, four read “the first 4 attachments”.
        return tooLarge + QStringLiteral("only its addresses, its subject and the first ") +
               (count == 1 ? QStringLiteral("attachment") : QString::number(count) + QStringLiteral(" attachments")) +
               QStringLiteral(" are shown here, not its body, its source or what the attachments hold.");
    }
    if (attachmentsLeftOut(message))
        return tooLarge + QStringLiteral("its source and what its attachments hold aren\u2019t shown here.");
    return tooLarge + QStringLiteral("its source isn\u2019t shown here.");
}

bool QMMailDetailView::attachmentsLeftOut(const QMMailMessage& message) {
    // A message is fetched with all its attachments' bytes or none of them.
    if (!qm::mail::isPartial(message) || message.attachments.empty()) return false;
    // all_of is true for an empty list, which is why a message without attachments returns false
    // above. The test for a partial message matters too: in a whole message, attachments without
    // bytes are simply empty files.
    return std::all_of(message.attachments.begin(), message.attachments.end(),
                       [](const QMMailAttachment& attachment) { return attachment.data.bytes.empty(); });
}

// Cuts lines longer than maxShownLineLength by adding line breaks, and returns a text without such
// lines as it is. If the limit were 10, a line of 25 characters would become 10, 10 and 5, while
// one of exactly 10 would stay whole.
QString QMMailDetailView::shownText(const std::string& text) {
    const QString whole = QString::fromStdString(text);
    auto longestLine = [&] {
        qsizetype longest = 0;
        for (qsizetype start = 0; start < whole.size();) {
            qsizetype end = whole.indexOf(QLatin1Char('\n'), start);
            if (end < 0) end = whole.size();
            longest = std::max(longest, end - start);
            start = end + 1;
        }
        return longest;
    };
    if (longestLine() <= maxShownLineLength) return whole;
    QString shown;
    // The added room allows for about one extra break in each maxShownLineLength characters, so
    // the appends below seldom have to reallocate.
    shown.reserve(whole.size() + whole.size() / maxShownLineLength + 1);
    const QStringView view(whole);
    for (qsizetype start = 0; start < whole.size();) {
        qsizetype end = whole.indexOf(QLatin1Char('\n'), start);
        if (end < 0) end = whole.size();
        qsizetype at = start;
        while (end - at > maxShownLineLength) {
            qsizetype cut = at + maxShownLineLength;
            // Never between the halves of a character.
            if (whole[cut].isLowSurrogate()) --cut;
            shown += view.mid(at, cut - at);
            shown += QLatin1Char('\n');
            at = cut;
        }
        shown += view.mid(at, end - at);
        // When no further break was found, end is the size of the text. The last line therefore
        // gets a break only if the source had one there.
        if (end < whole.size()) shown += QLatin1Char('\n');
        start = end + 1;
    }
    return shown;
}

// Turns the name given in the mail into one to offer in the save panel. “a\b/notes.txt” gives
// “notes.txt”, while “folder/” has nothing after its separator and becomes “attachment”.
QString QMMailDetailView::suggestedFilename(const std::string& filename) {
    QString name = QString::fromStdString(filename);
    // Only the last path component, whichever separator the sender used.
    const auto cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0) name = name.mid(cut + 1);
    // A control character can break the name over lines, and a format character such as a
    // right-to-left override can make it read differently from the name that is written, so both
    // kinds are dropped.
    QString clean;
    for (const QChar c : name)
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format) clean += c;
    clean = clean.trimmed();
    if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String(".."))
        return QStringLiteral("attachment");
    return clean;
}

// Counts in steps of 1000, not 1024. Kilobytes are shown whole and larger units with one decimal
// unless it is zero: 1500 bytes give “2 KB”, 1,250,000 give “1.3 MB” and 2,000,000 give “2 MB”.
QString QMMailDetailView::sizeText(std::int64_t bytes) {
    if (bytes <= 0) return QStringLiteral("Zero bytes");
    if (bytes < 1000) return QString::number(bytes) + (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // The limit lies below 1000 because one decimal would round such a value up: 999,960,000 bytes
    // are 999.96 MB and show as “1 GB”, not “1000 MB”. The bound on unit keeps the index inside
    // the table of six.
    while (value >= 999.95 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    const double rounded = std::round(value * 10.0) / 10.0;
    const int decimals = (unit == 0 || rounded == std::floor(rounded)) ? 0 : 1;
    return QString::number(decimals ? rounded : std::round(value), 'f', decimals) + QLatin1Char(' ') +
           QLatin1String(units[unit]);
}

// Cc appears only when there are such addresses; the other rows are there for each message.
// rebuildHeader also uses the names in object names, such as “field-From”.
std::vector<std::pair<QString, QString>> QMMailDetailView::fields(const QMMailMessage& message) {
    std::vector<std::pair<QString, QString>> rows;
    rows.emplace_back(QStringLiteral("From"), QString::fromStdString(message.displayFrom()));
    rows.emplace_back(QStringLiteral("To"), QString::fromStdString(message.displayTo()));
    if (!message.cc.empty()) {
        QString cc;
        for (std::size_t i = 0; i < message.cc.size(); ++i)
            cc += (i ? QStringLiteral(", ") : QString()) + QString::fromStdString(message.cc[i]);
        rows.emplace_back(QStringLiteral("Cc"), cc);
    }
    rows.emplace_back(QStringLiteral("Date"), dateText(message.receivedAt));
    for (auto& row : rows)
        if (row.second.isEmpty()) row.second = QStringLiteral("\u2014");
    return rows;
}

// Replaces the message shown. When the id stays the same, the mode and the loaded preview are
// kept, and just the header, the texts and the picker are renewed. message_ has to be replaced
// before those steps, because they read it.
void QMMailDetailView::setMessage(QMMailMessage message, std::function<void()> onDelete) {
    onDelete_ = std::move(onDelete);
    // Has to be settled before message_ is replaced below. On the first call shown_ is false,
    // which makes the message new whatever its id.
    const bool another = !shown_ || message.id != message_.id;
    shown_ = true;
    // A large message the view lets go of (tens of megabytes, or hundreds of
    // thousands of attachments) is freed on a thread of the application's pool: freeing
    // it, and the heap giving the memory back, took the GUI thread tens of
    // milliseconds.
    QMMailMessage old = std::exchange(message_, std::move(message));
    // Each attachment counts as 256 bytes on top of the message's size. With 5000 attachments that
    // is 1,280,000, above the limit of 1,048,576, so a mail of many tiny attachments is freed away
    // from this thread too.
    if (static_cast<std::size_t>(old.sizeBytes) + old.attachments.size() * 256 > kFreedAway)
        qm::background::run([old = std::move(old)]() mutable { QMMailMessage gone = std::move(old); });
    rebuildHeader();
    fillTexts();
    if (another) {
        mode_ = availableModes(message_).front();
        forgetHoveredAnchor();
        // The link belonged to the last mail; without this the status bar could go on showing it
        // over the new one.
        preview_->setHoveredLink(std::nullopt);
        loadHTML();
    }
    rebuildPicker();
    showMode();
}

// Fills both the text and the source view. The limit applies to the two together, so a small body
// with a large source also takes the slower way through fillLargeTexts.
void QMMailDetailView::fillTexts() {
    textFill_ = QMTask();  // a fill under way for the last message ends
    const std::string& body = message_.textBody ? *message_.textBody : std::string();
    if (body.size() + message_.raw.size() <= maxTextAtOnce) {
        text_->setPlainText(shownText(body));
        source_->setPlainText(shownText(QMMailParser::rawText(message_.raw)));
        return;
    }
    // Both views are emptied first, so that the last message's text isn't left on screen while the
    // new one is being prepared.
    text_->clear();
    source_->clear();
    // The coroutine takes both strings by value and so doesn't depend on message_, which may be
    // replaced while it runs.
    textFill_ = QMTask::spawnFor(this, fillLargeTexts(body, message_.raw));
}

// Prepares both texts away from the GUI thread, then inserts them piece by piece. After each piece
// it posts itself to its executor, so that other work waiting there gets its turn. The text view
// is complete before the source view is begun.
qm::async<void> QMMailDetailView::fillLargeTexts(std::string body, std::string raw) {
    QPointer<QMMailDetailView> self(this);
    std::function<std::pair<QString, QString>()> prepare = [body = std::move(body), raw = std::move(raw)] {
        return std::pair{shownText(body), shownText(QMMailParser::rawText(raw))};
    };
    auto texts = co_await qm::offThread<std::pair<QString, QString>>(std::move(prepare));
    if (!self) co_return;
    for (auto [view, whole] : {std::pair{text_, &texts.first}, std::pair{source_, &texts.second}}) {
        for (qsizetype at = 0; at < whole->size();) {
            qsizetype end = std::min(whole->size(), at + shownTextPiece);
            // A piece ends after a line break where it can.
            if (end < whole->size()) {
                // If a piece were 100 characters and its last break stood at index 79, the piece
                // would end at 80. The search can also run back to a break before this piece;
                // taking that one would put end at or before at, and the loop would stop
                // advancing.
                const auto lineEnd = whole->lastIndexOf(QLatin1Char('\n'), end - 1);
                if (lineEnd >= at) end = lineEnd + 1;
            }
            QTextCursor cursor(view->document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(whole->mid(at, end - at));
            at = end;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            if (!self) co_return;
        }
    }
}

// A mode the message doesn't offer, such as HTML for a mail of plain text, is ignored and the
// current one stays.
void QMMailDetailView::setMode(BodyMode mode) {
    const auto modes = availableModes(message_);
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) return;
    mode_ = mode;
    rebuildPicker();
    showMode();
}

void QMMailDetailView::loadHTML() {
    htmlLoad_ = QMTask();  // a document under way for the last message is dropped
    if (!message_.htmlBody || message_.htmlBody->empty()) {
        simplified_->hide();
        // A large body before this one may have called expectLoad(). Its task has just been
        // dropped, so no document will come, and the page has to be told to stop waiting.
        preview_->endExpectedLoad();
        return;
    }
    if (message_.htmlBody->size() <= maxHTMLAtOnce) {
        showDocument(document(*message_.htmlBody));
        return;
    }
    // A larger body is bounded and cleaned away from the GUI thread; the page
    // shows nothing meanwhile, and is not settled until the document comes.
    simplified_->hide();
    preview_->expectLoad();
    htmlLoad_ = QMTask::spawnFor(this, loadLargeHTML(*message_.htmlBody));
}

qm::async<void> QMMailDetailView::loadLargeHTML(std::string body) {
    QPointer<QMMailDetailView> self(this);
    // The lambda owns the body, so the work away from the GUI thread reads neither the view nor
    // message_.
    std::function<Document()> prepare = [body = std::move(body)] { return document(body); };
    auto shown = co_await qm::offThread<Document>(std::move(prepare));
    if (!self) co_return;
    // showDocument also reads message_, for the notice and the source. A switch to another mail
    // drops this task in loadHTML, so the document and message_ belong to the same mail.
    showDocument(std::move(shown));
}

void QMMailDetailView::showDocument(Document shown) {
    const auto notice = simplifiedNotice(shown, message_);
    simplified_->setText(notice);
    simplified_->setVisible(!notice.isEmpty());
    // The parts images name, read from the source (by the page, away from the
    // GUI thread) only when the mail names one.
    const bool namesParts = shown.html.contains(QLatin1String("cid:"), Qt::CaseInsensitive);
    // The test is a plain search, so “cid:” in the mail's visible text matches as well; the source
    // is then passed along without need, and nothing else changes.
    preview_->load(shown.html, namesParts ? message_.raw : std::string());
}

void QMMailDetailView::rebuildHeader() {
    const QString subject = message_.subject.empty() ? QStringLiteral("(no subject)")
                                                     : qm::outside::cut(message_.subject, kHeaderCharacters);
    subject_->setText(subject);
    subject_->setToolTip(subject.size() > 120 ? qm::outside::rich(subject) : QString());
    // The fill is ended before the list it adds rows to is deleted.
    attachmentFill_ = QMTask();  // no more rows for the last message
    delete fields_;
    delete attachments_;
    delete partial_;
    // A message without attachments or without a notice makes no widget to replace these, so they
    // have to be null: the next rebuild deletes them again, and the fill code tests them.
    // attachmentList_ is a layout inside the deleted scroller and went with it. fields_ needs no
    // reset, as it is assigned just below.
    attachments_ = nullptr;
    partial_ = nullptr;
    attachmentList_ = nullptr;
    attachmentRowsMade_ = 0;

    fields_ = new QWidget(this);
    fields_->setObjectName(QStringLiteral("mailFields"));
    auto* grid = new QGridLayout(fields_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(3);
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const auto& [name, value] : fields(message_)) {
        auto* label = new QLabel(name, fields_);
        label->setObjectName(QStringLiteral("field-") + name);
        label->setFont(relativeFont(font(), -2, QFont::Medium));
        label->setFixedWidth(40);
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, secondary(palette()));
        label->setPalette(p);
        auto* shown = selectableLabel(qm::outside::cut(value, kHeaderCharacters), fields_);
        shown->setObjectName(QStringLiteral("value-") + name);
        shown->setFont(relativeFont(font(), -1));
        shown->setWordWrap(true);
        // A long list of recipients is clipped after two lines, so it can't push the body out of
        // view.
        shown->setMaximumHeight(shown->fontMetrics().lineSpacing() * 2 + 2);
        grid->addWidget(label, row, 0, Qt::AlignTop);
        grid->addWidget(shown, row, 1, Qt::AlignTop);
        ++row;
    }
    headerColumn_->addWidget(fields_);
    addAttachmentList();
    if (const auto notice = partialNotice(message_); !notice.isEmpty()) {
        partial_ = new QLabel(notice, this);
        partial_->setObjectName(QStringLiteral("mailPartialNotice"));
        partial_->setTextFormat(Qt::PlainText);
        partial_->setWordWrap(true);
        partial_->setFont(relativeFont(font(), -2));
        QPalette p = partial_->palette();
        p.setColor(QPalette::WindowText, secondary(palette()));
        partial_->setPalette(p);
        headerColumn_->addWidget(partial_);
        partial_->show();
    }
}

void QMMailDetailView::addAttachmentList() {
    // Worked out once for the message, since it may walk the whole list; addAttachmentRows reads
    // the result for each piece.
    attachmentBytesLeftOut_ = attachmentsLeftOut(message_);
    if (!message_.hasAttachments()) return;
    // A few rows show at once; a message with more scrolls through them
    // there, so that the body keeps its room however many a mail carries.
    auto* scroller = new QScrollArea(this);
    attachments_ = scroller;
    scroller->setObjectName(QStringLiteral("mailAttachments"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget;
    rows->setAutoFillBackground(false);
    attachmentList_ = new QVBoxLayout(rows);
    attachmentList_->setContentsMargins(0, 0, 0, 0);
    attachmentList_->setSpacing(kAttachmentSpacing);
    const std::size_t count = message_.attachments.size();
    // The first rows are made right here, not by the fill, because the height below is measured
    // from one of them.
    addAttachmentRows(0, std::min(count, attachmentRowsAtOnce));
    // The rows are alike: the first tells their height.
    const int rowHeight = rows->findChild<QFrame*>(QStringLiteral("attachment"))->sizeHint().height();
    // rows was made without a parent and belongs to the scroller from here on, so deleting
    // attachments_ in rebuildHeader frees the rows too.
    scroller->setWidget(rows);
    const int shown = std::min<int>(static_cast<int>(count), kAttachmentRows);
    // The height of the visible rows plus the gaps between them: with rows of 40 pixels, three
    // take 3 * 40 + 2 * 4 = 128 and a single one takes 40.
    scroller->setFixedHeight(shown * rowHeight + (shown - 1) * kAttachmentSpacing);
    headerColumn_->addWidget(attachments_);
    // This fill runs without waiting for a scroll, but only as far as attachmentRowsEagerly; rows
    // after that are made when the list nears its end.
    if (count > attachmentRowsMade_) startAttachmentFill(attachmentRowsMade_, attachmentRowsEagerly);
    // Near the end of the rows made so far, a scroll (or rows that came in
    // under one) brings the next ones.
    connect(scroller->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &QMMailDetailView::fillAttachmentRowsNearTheEnd);
    connect(scroller->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &QMMailDetailView::fillAttachmentRowsNearTheEnd);
}

// True when no more than one page is left below the visible part: with a maximum of 500 and a page
// step of 128, from a value of 372 on. Once each attachment has its row it is false, which is what
// ends the filling.
bool QMMailDetailView::attachmentListNearItsEnd() const {
    if (!attachments_ || attachmentRowsMade_ >= message_.attachments.size()) return false;
    const auto* bar = attachments_->verticalScrollBar();
    return bar->value() >= bar->maximum() - bar->pageStep();
}

void QMMailDetailView::fillAttachmentRowsNearTheEnd() {
    // Two fills at once would start from the same row and add the same attachments twice.
    if (attachmentFill_.isValid() && !attachmentFill_.isFinished()) return;
    if (!attachmentListNearItsEnd()) return;
    startAttachmentFill(attachmentRowsMade_, attachmentRowsMade_ + attachmentRowsPerScroll);
}

void QMMailDetailView::startAttachmentFill(std::size_t from, std::size_t until) {
    // A scroll that comes after a fill's last look at the list but before
    // the fill counts as ended finds it still running and is left to it; so
    // when a fill ends, a list still at its end takes the next rows. (A list
    // kept at its end moves no more, and would never ask again.)
    QPointer<QMMailDetailView> self(this);
    attachmentFill_ = QMTask::spawnFor(this, fillAttachmentRows(from, until), [self] {
        if (self) self->fillAttachmentRowsNearTheEnd();
    });
}

// Adds the rows for the attachments from “from” up to but not including “to”. Calls have to follow
// on from each other without a gap, because attachmentRowsMade_ is simply set to “to” and the next
// fill starts there.
void QMMailDetailView::addAttachmentRows(std::size_t from, std::size_t to) {
    // Each piece of rows is put together hidden and shown at once: rows added
    // one by one to a list on screen would each be shown, and the list laid
    // out again, by an event of their own.
    auto* piece = new QWidget(attachmentList_->parentWidget());
    piece->setAutoFillBackground(false);
    auto* pieceRows = new QVBoxLayout(piece);
    pieceRows->setContentsMargins(0, 0, 0, 0);
    pieceRows->setSpacing(kAttachmentSpacing);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    // Drawn once for the piece and shared by its rows, in a colour chosen for a dark or a light
    // window.
    const QPixmap document = qm::symbols::pixmap(QStringLiteral("doc"), QMBrand::emberText(dark), 16, devicePixelRatioF());
    const bool bytesLeftOut = attachmentBytesLeftOut_;
    for (std::size_t i = from; i < to; ++i) {
        const auto& attachment = message_.attachments[i];
        auto* rowWidget = new AttachmentRow(piece);
        rowWidget->setObjectName(QStringLiteral("attachment"));
        auto* line = new QHBoxLayout(rowWidget);
        line->setContentsMargins(8, 8, 8, 8);
        line->setSpacing(8);
        auto* icon = new QLabel(rowWidget);
        icon->setPixmap(document);
        // A long name is cut in its middle (keeping its extension), so that
        // the row's size and Save button stay in view.
        auto* name = new QMElidedLabel(Qt::ElideMiddle, rowWidget);
        name->setObjectName(QStringLiteral("attachmentName"));
        name->setFont(relativeFont(font(), -1));
        name->setFullText(qm::outside::cut(attachment.filename, kHeaderCharacters));
        auto* size = new QLabel(sizeText(attachment.sizeBytes()), rowWidget);
        size->setObjectName(QStringLiteral("attachmentSize"));
        if (bytesLeftOut) size->hide();
        size->setFont(relativeFont(font(), -2));
        QPalette p = size->palette();
        p.setColor(QPalette::WindowText, secondary(palette()));
        size->setPalette(p);
        auto* saveButton = new QPushButton(QStringLiteral("Save\u2026"), rowWidget);
        saveButton->setObjectName(QStringLiteral("saveAttachment"));
        // An attachment that came without its bytes is not saved as an empty file.
        saveButton->setEnabled(!bytesLeftOut);
        // The row names its attachment; the bytes stay with the message.
        connect(saveButton, &QPushButton::clicked, this, [this, id = attachment.id] {
            // The id is looked up at the click, in the message held then. If no attachment has it,
            // nothing is saved.
            for (const auto& shown : message_.attachments)
                if (shown.id == id) return save(shown);
        });
        line->addWidget(icon);
        line->addWidget(name, 1);
        line->addWidget(size);
        line->addWidget(saveButton);
        pieceRows->addWidget(rowWidget);
    }
    attachmentList_->addWidget(piece);
    piece->show();
    attachmentRowsMade_ = to;
}

// Makes rows in pieces of attachmentRowsAtOnce and posts itself to its executor before each, so
// that a long list doesn't hold up other work there. If a piece were 10 rows, a fill from 10 until
// 35 for 30 attachments would add 10 to 19 and 20 to 29, then end.
qm::async<void> QMMailDetailView::fillAttachmentRows(std::size_t from, std::size_t until) {
    QPointer<QMMailDetailView> self(this);
    for (;;) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        // The list is null when the message now shown has no attachments.
        if (!self || !attachmentList_) co_return;
        // A list still at its end when these are made (scrolled there
        // meanwhile) takes the next ones.
        if (from >= until && attachmentListNearItsEnd()) until = from + attachmentRowsPerScroll;
        const std::size_t count = std::min(message_.attachments.size(), until);
        if (from >= count) co_return;
        const std::size_t to = std::min(count, from + attachmentRowsAtOnce);
        addAttachmentRows(from, to);
        from = to;
    }
}

void QMMailDetailView::rebuildPicker() {
    const auto modes = availableModes(message_);
    // Source is offered for each message, so a single mode means there is nothing to choose and
    // the whole row is hidden.
    pickerRow_->setVisible(modes.size() > 1);
    for (auto mode : {BodyMode::html, BodyMode::text, BodyMode::source}) {
        auto* button = picker_->button(static_cast<int>(mode));
        button->setVisible(std::find(modes.begin(), modes.end(), mode) != modes.end());
        // The group is exclusive, so it ignores the unchecking of its checked button; that button
        // is released when the one for mode_ is checked.
        button->setChecked(mode == mode_);
    }
}

void QMMailDetailView::showMode() {
    switch (mode_) {
    case BodyMode::html: body_->setCurrentWidget(htmlPage_); break;
    case BodyMode::text: body_->setCurrentWidget(text_); break;
    case BodyMode::source: body_->setCurrentWidget(source_); break;
    }
    // Brings the status bar in line with the link the preview reports now. The bar is a child of
    // browser_, so it can be seen only while the HTML page is shown.
    followHoveredLink();
}

void QMMailDetailView::followHoveredLink() {
    const auto& link = preview_->hoveredLink();
    if (!link) {
        statusBar_->hide();
        return;
    }
    // The link is set before the bar is placed, so that the size hint read there is taken with the
    // new link. raise() then keeps the bar above the browser's viewport, as no layout holds it.
    statusBar_->setLink(*link);
    placeStatusBar();
    statusBar_->show();
    statusBar_->raise();
}

void QMMailDetailView::placeStatusBar() {
    // Leaves 8 pixels at the left, and 8 and 64 at the right. A browser 400 pixels wide gives 320:
    // a hint of 500 is cut to that, and one of 200 is kept. Below 80 pixels the width is 0 rather
    // than negative.
    const int room = qMax(0, browser_->width() - 8 - 8 - 64);
    const QSize wanted = statusBar_->sizeHint();
    const int width = qMin(wanted.width(), room);
    statusBar_->setGeometry(8, browser_->height() - 8 - wanted.height(), width, wanted.height());
}

bool QMMailDetailView::eventFilter(QObject* watched, QEvent* event) {
    if (browser_ && watched == browser_->viewport() && event->type() == QEvent::Leave) {
        forgetHoveredAnchor();
        preview_->setHoveredLink(std::nullopt);
    }
    // A hidden bar needs no move, since followHoveredLink places it before it is shown. The event
    // isn't consumed: it goes on to the browser, as the Leave event does to the viewport.
    if (browser_ && watched == browser_ && event->type() == QEvent::Resize && !statusBar_->isHidden()) placeStatusBar();
    return QWidget::eventFilter(watched, event);
}

void QMMailDetailView::forgetHoveredAnchor() {
    // The view tells a hovered link only when it differs from the last one
    // it told: forgotten, the same link shows again once the pointer comes
    // back to it.
    browser_->forgetHoveredAnchor();
}

// Opens the panel without blocking, and writes once a file has been chosen. The bytes are copied
// beforehand, because the attachment belongs to message_, which may be replaced while the panel is
// open.
void QMMailDetailView::save(const QMMailAttachment& attachment) {
    auto* panel = new QFileDialog(this);
    panel->setObjectName(QStringLiteral("attachmentSavePanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setWindowModality(Qt::WindowModal);
    panel->setDirectory(QDir::home());
    panel->selectFile(suggestedFilename(attachment.filename));
    // Confirmed replacing is the panel's own question.
    const std::string bytes = attachment.data.bytes;
    connect(panel, &QFileDialog::fileSelected, this, [this, bytes](const QString& path) {
        if (!path.isEmpty()) writeAttachment(path, bytes);
    });
    panel->open();
}

void QMMailDetailView::writeAttachment(const QString& path, std::string bytes) {
    // This lambda and run below capture nothing and take what they need as parameters. Parameters
    // are kept in the coroutine's frame, whereas captures would be gone once writeAttachment
    // returns and the lambdas are destroyed.
    auto write = [](std::filesystem::path target, std::string bytes) -> qm::async<std::string> {
        try {
            qm::file::writeAtomically(target, bytes);
            co_return std::string();
        } catch (const std::filesystem::filesystem_error& error) {
            // filesystem_error is caught before its base class because its code gives the bare
            // reason, while what() usually adds the paths. Either way the error becomes the
            // returned text, and an empty text means that the write succeeded.
            co_return error.code().message();
        } catch (const std::exception& error) {
            co_return std::string(error.what());
        }
    };
    // The write runs to its end even when the view goes; only its outcome is
    // dropped then.
    auto run = [](QPointer<QMMailDetailView> view, qm::Executor executor, QString path,
                  qm::async<std::string> writing) -> qm::async<void> {
        auto error = co_await qm::gui::awaitOn(executor, std::move(writing));
        if (!view) co_return;
        const QString failure = QString::fromStdString(error);
        if (!failure.isEmpty()) {
            auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Couldn\u2019t Save the Attachment"),
                                          qm::outside::rich(QStringLiteral("\u201c%1\u201d couldn\u2019t be written: %2.")
                                                                .arg(QFileInfo(path).fileName(), failure)),
                                          QMessageBox::Ok, view);
            alert->setObjectName(QStringLiteral("attachmentSaveError"));
            alert->setAttribute(Qt::WA_DeleteOnClose);
            alert->setWindowModality(Qt::WindowModal);
            // open() returns at once, so the signal below goes out while the alert is still on
            // screen. Listeners get an empty failure text when the write succeeded.
            alert->open();
        }
        Q_EMIT view->attachmentSaveFinished(path, failure);
    };
    auto writing = write(std::filesystem::path(path.toStdString()), std::move(bytes));
    // Detached rather than kept in a member as the fills are, so a new message or the end of the
    // view doesn't cancel a write under way.
    QMTask::spawn(run(QPointer<QMMailDetailView>(this), files_.get(), path, std::move(writing))).detach();
}
