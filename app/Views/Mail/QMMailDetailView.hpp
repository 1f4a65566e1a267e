#pragma once

// One caught message: its subject, addresses, date and attachments, and its
// body as the mail's HTML (in the safe preview page), as plain text, or as
// the raw source. The mailbox reuses one view, and so one preview page, for
// every message it shows; a new message opens in its first mode again.
// Attachments are saved through a save panel; the view never changes the
// message, and deleting goes through the action it was given.

#include "Core/Async.hpp"
#include "Models/QMMailMessage.hpp"
#include "Services/Async/QMKitExecutorSlot.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Mail/QMMailHTMLSimplifier.hpp"
#include "Services/Mail/QMMailLinkDecider.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QButtonGroup;
class QFileDialog;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QMMailLinkStatusBar;
class QMMailPreviewPage;
class QMMailPreviewView;

class QMMailDetailView : public QWidget {
    Q_OBJECT

public:
    enum class BodyMode { html, text, source };

    QMMailDetailView(QMMailMessage message, std::function<void()> onDelete, QMMailLinkDecider linkDecider = {},
                     QWidget* parent = nullptr);
    ~QMMailDetailView() override;

    const QMMailMessage& message() const { return message_; }
    // Shows another message; a message with another id opens in its first
    // mode with no hovered link.
    void setMessage(QMMailMessage message, std::function<void()> onDelete);

    BodyMode mode() const { return mode_; }
    void setMode(BodyMode mode);

    QMMailPreviewPage* preview() const { return preview_; }
    QMMailPreviewView* previewView() const { return browser_; }
    QMMailLinkStatusBar* linkStatusBar() const { return statusBar_; }

    // Where attachments are written (the application's kit thread); without
    // one a thread of the view's own does it.
    void setFileExecutor(qm::Executor executor) { files_.set(std::move(executor)); }
    // Opens the save panel for an attachment.
    void save(const QMMailAttachment& attachment);

    // "HTML", "Text", "Source".
    static QString title(BodyMode mode);
    // HTML when the message has an HTML body, Text when it has a text body,
    // and Source always.
    static std::vector<BodyMode> availableModes(const QMMailMessage& message);
    // The document the preview shows: a fixed head, the cleaned HTML body
    // with its structure bounded (QMMailHTMLSimplifier), and the closing
    // tags; and what the bounds did to the body, and why (`bounds`, without
    // its markup).
    struct Document {
        QString html;
        QMMailHTMLSimplifier::Result bounds;
    };
    static Document document(const std::string& htmlBody);
    // Up to this many bytes of HTML body are bounded and cleaned at once; a
    // larger one away from the GUI thread, the page showing nothing meanwhile.
    static constexpr std::size_t maxHTMLAtOnce = 64 * 1024;
    // What the preview says above a mail it shows simplified, with the reason
    // the bounds give; empty when it shows the mail as it came.
    static QString simplifiedNotice(const Document& document, const QMMailMessage& message);
    // What the header says of a message that came without some of its parts
    // (too large to fetch whole: its source, its attachments' bytes, or all
    // but its summary, which lists only the attachments that fit); empty for
    // a whole message.
    static QString partialNotice(const QMMailMessage& message);
    // The message came without its attachments' bytes: they cannot be saved.
    static bool attachmentsLeftOut(const QMMailMessage& message);
    // A text body or source as the Text and Source views show it: a line
    // longer than mail allows (998 characters) is shown broken into lines of
    // that length, since one line of megabytes takes the text view seconds
    // to lay out.
    static QString shownText(const std::string& text);
    static constexpr int maxShownLineLength = 998;
    // Up to this many bytes of text body and source together fill the Text
    // and Source views at once; a larger message's are put together away
    // from the GUI thread and added a piece of `shownTextPiece` characters a
    // turn of the event loop.
    static constexpr std::size_t maxTextAtOnce = 64 * 1024;
    static constexpr qsizetype shownTextPiece = 64 * 1024;
    // Attachment rows made at once; a message with more has the rest added
    // this many a turn of the event loop, up to `attachmentRowsEagerly`.
    // Rows past those are made as the list is scrolled to its end,
    // `attachmentRowsPerScroll` at a time, so that a mail of many thousands
    // takes the memory of what was looked at.
    static constexpr std::size_t attachmentRowsAtOnce = 4;
    static constexpr std::size_t attachmentRowsEagerly = 200;
    static constexpr std::size_t attachmentRowsPerScroll = 64;
    // The filling of the Text and Source views under way, if any.
    const QMTask& textFill() const { return textFill_; }
    // The name a save panel suggests for an attachment: its base name without
    // control characters, or "attachment" when nothing is left.
    static QString suggestedFilename(const std::string& filename);
    // A byte count as people read it ("Zero bytes", "12 bytes", "1.5 MB").
    static QString sizeText(std::int64_t bytes);
    // The address rows: "From", "To", "Cc" (only with Cc addresses), "Date".
    static std::vector<std::pair<QString, QString>> fields(const QMMailMessage& message);

Q_SIGNALS:
    // An attachment save finished: the file written, or the error shown.
    void attachmentSaveFinished(const QString& path, const QString& error);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildHeader();
    void addAttachmentList();
    void rebuildPicker();
    void showMode();
    void loadHTML();
    qm::async<void> loadLargeHTML(std::string body);
    void showDocument(Document shown);
    void placeStatusBar();
    void followHoveredLink();
    void forgetHoveredAnchor();
    void writeAttachment(const QString& path, std::string bytes);
    void fillTexts();
    qm::async<void> fillLargeTexts(std::string body, std::string raw);
    void addAttachmentRows(std::size_t from, std::size_t to);
    qm::async<void> fillAttachmentRows(std::size_t from, std::size_t until);
    void startAttachmentFill(std::size_t from, std::size_t until);
    bool attachmentListNearItsEnd() const;
    void fillAttachmentRowsNearTheEnd();

    QMMailMessage message_;
    std::function<void()> onDelete_;
    BodyMode mode_ = BodyMode::html;
    bool shown_ = false;  // a message was shown (the first one always loads)
    QMMailPreviewPage* preview_ = nullptr;

    QLabel* subject_ = nullptr;
    QWidget* fields_ = nullptr;
    QScrollArea* attachments_ = nullptr;
    QLabel* partial_ = nullptr;
    QVBoxLayout* headerColumn_ = nullptr;
    QWidget* pickerRow_ = nullptr;
    QButtonGroup* picker_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* htmlPage_ = nullptr;
    QLabel* simplified_ = nullptr;
    QMMailPreviewView* browser_ = nullptr;
    QMMailLinkStatusBar* statusBar_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QPlainTextEdit* source_ = nullptr;

    QMKitExecutorSlot files_;
    QMTask textFill_;
    QMTask htmlLoad_;
    // The attachment rows, the rest of which a large list adds in pieces.
    QVBoxLayout* attachmentList_ = nullptr;
    std::size_t attachmentRowsMade_ = 0;
    bool attachmentBytesLeftOut_ = false;
    QMTask attachmentFill_;
};
