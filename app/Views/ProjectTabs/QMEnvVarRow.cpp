/*
 * Builds one editable row and turns what happens in it into calls on the edit buffer or the
 * owner's callback. Typed text is staged, the switch and the comment go through storeNow(), and a
 * drag carries only the variable's id. An edit does not change envVar_ here: the stored variable
 * comes back through setEnvVar(), and render() refreshes the widgets from it, from the staged text
 * and from differsFromFile_. The comment editor sits in a popup that deletes itself on closing,
 * and it commits when it is hidden.
 */
#include "Views/ProjectTabs/QMEnvVarRow.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMBrand.hpp"
#include "Views/ProjectTabs/QMEnvEditBuffer.hpp"
#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"
#include "Models/Text/QMEditableText.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDrag>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

bool isDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

// Drops the listed ASCII characters from both ends: for two spaces, "ab" and one space, first is 2
// and the last kept character is at 3, so substr(2, 2) gives "ab". Text made only of them gives an
// empty string, while a no-break space counts as text.
std::string trimmedOfWhiteSpace(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// ---- QMCommentEditor

QMCommentEditor::QMCommentEditor(const std::string& initialComment,
                                 std::function<void(std::optional<std::string>)> onCommit, QWidget* parent)
    : QFrame(parent), onCommit_(std::move(onCommit)) {
    setObjectName(QStringLiteral("commentEditor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("Comment"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);
    auto* note = new QLabel(this);
    note->setTextFormat(Qt::MarkdownText);
    note->setText(QStringLiteral("Written as a `#` line above this variable in `.env`."));
    note->setFont(qm::tabs::caption(note->font()));
    qm::tabs::setTextColour(note, qm::tabs::secondary());
    column->addWidget(note);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("commentEditorText"));
    text_->setPlaceholderText(QStringLiteral("Describe this variable\u2026"));
    text_->setPlainText(QString::fromStdString(initialComment));
    text_->setFixedWidth(280);
    text_->setTabChangesFocus(true);
    column->addWidget(text_);
    connect(text_, &QPlainTextEdit::textChanged, this, &QMCommentEditor::fitHeight);
    // setPlainText() above ran before the signal was connected, so the first height is set by
    // hand.
    fitHeight();
}

void QMCommentEditor::fitHeight() {
    // Grows with the text from two lines to five.
    const int lines = std::clamp(text_->document()->lineCount(), 2, 5);
    const int lineHeight = text_->fontMetrics().lineSpacing();
    // The frame and the document margin stand both above and below the text, so they count twice.
    // One line of text gets the height of two, and seven get the height of five with the rest
    // scrolled.
    const int frame = 2 * (text_->frameWidth() + int(text_->document()->documentMargin()));
    text_->setFixedHeight(lines * lineHeight + frame);
}

// However the popup is closed, this editor is hidden, so the commit hangs on the hide event and
// needs no button. committed_ is set before the callback runs, so a further hide, even one the
// store leads to, commits nothing more.
void QMCommentEditor::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (committed_) return;
    committed_ = true;
    // The characters as typed (toPlainText() would turn a no-break space into
    // a space), with a line feed for each line the editor ended, by Return or
    // Shift+Return.
    QString typed = text_->document()->toRawText();
    typed.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
    const auto text = typed.toStdString();
    // Trimming serves the test alone: a comment of spaces becomes none, while one with spaces at
    // its ends is passed on with them.
    if (onCommit_) onCommit_(trimmedOfWhiteSpace(text).empty() ? std::nullopt : std::optional(text));
}

// ---- QMEnvVarRow

QMEnvVarRow::QMEnvVarRow(const QMEnvironmentVariable& envVar, const QMUUID& projectID, bool differsFromFile,
                         std::function<void()> onDelete, QMEnvEditBuffer& buffer, QWidget* parent)
    : QWidget(parent), envVar_(envVar), projectID_(projectID), differsFromFile_(differsFromFile),
      onDelete_(std::move(onDelete)), buffer_(&buffer) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 3, 8, 3);
    column->setSpacing(2);

    commentLine_ = qm::outside::label(this);
    commentLine_->setObjectName(QStringLiteral("envVarCommentLine"));
    commentLine_->setFont(qm::tabs::monospaced(11));
    commentLine_->setWordWrap(true);
    commentLine_->setContentsMargins(45, 0, 0, 0);
    qm::tabs::setTextColour(commentLine_, qm::tabs::secondary());
    column->addWidget(commentLine_);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    column->addLayout(row);

    handle_ = qm::tabs::symbolLabel(QStringLiteral("line.3.horizontal"), qm::tabs::tertiary(), 11, this);
    handle_->setObjectName(QStringLiteral("envVarDragHandle"));
    handle_->setToolTip(QStringLiteral("Drag to reorder"));
    handle_->setCursor(Qt::OpenHandCursor);
    handle_->installEventFilter(this);
    row->addWidget(handle_);

    enabled_ = new QCheckBox(this);
    enabled_->setObjectName(QStringLiteral("envVarEnabled"));
    row->addWidget(enabled_);
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        // On a click envVar_ still holds the state from before it, so the two differ. A toggle to
        // the stored state needs no store.
        if (on == envVar_.isEnabled) return;
        buffer_->storeNow(envVar_.id, [on](QMEnvironmentVariable& variable) { variable.isEnabled = on; });
    });

    disabledMark_ = new QLabel(this);
    disabledMark_->setObjectName(QStringLiteral("envVarDisabledMark"));
    disabledMark_->setFont(qm::tabs::monospaced(12));
    disabledMark_->setFixedWidth(8);
    qm::tabs::setTextColour(disabledMark_, qm::tabs::secondary());
    row->addWidget(disabledMark_);

    key_ = new QLineEdit(this);
    qm::widgets::holdWholeText(key_);
    key_->setObjectName(QStringLiteral("envVarKey"));
    key_->setPlaceholderText(QStringLiteral("KEY"));
    key_->setFont(qm::tabs::monospaced(12));
    key_->setMaximumWidth(200);
    row->addWidget(key_, 1);
    // textEdited comes from typing and not from setText(), so render() can refill the field
    // without staging its own text. The value field relies on the same.
    connect(key_, &QLineEdit::textEdited, this,
            [this](const QString& text) { buffer_->stageKey(envVar_.id, text.toStdString()); });

    auto* equals = new QLabel(QStringLiteral("="), this);
    equals->setFont(qm::tabs::monospaced(12));
    qm::tabs::setTextColour(equals, qm::tabs::tertiary());
    row->addWidget(equals);

    value_ = new QLineEdit(this);
    qm::widgets::holdWholeText(value_);
    value_->setObjectName(QStringLiteral("envVarValue"));
    value_->setPlaceholderText(QStringLiteral("value"));
    value_->setFont(qm::tabs::monospaced(12));
    row->addWidget(value_, 3);
    connect(value_, &QLineEdit::textEdited, this,
            [this](const QString& text) { buffer_->stageValue(envVar_.id, text.toStdString()); });
    // Return stores what was typed without waiting for the pause.
    connect(key_, &QLineEdit::returnPressed, buffer_, &QMEnvEditBuffer::flush);
    connect(value_, &QLineEdit::returnPressed, buffer_, &QMEnvEditBuffer::flush);

    differs_ = qm::tabs::symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), qm::tabs::orange(), 11, this);
    differs_->setObjectName(QStringLiteral("envVarDiffers"));
    differs_->setToolTip(
        QStringLiteral("Differs from .env \u2014 the server gets this value. Update from .env to use the file\u2019s."));
    // Its place is kept while it is hidden: the buttons after it never move
    // under the pointer when the mark comes or goes.
    auto keepsPlace = differs_->sizePolicy();
    keepsPlace.setRetainSizeWhenHidden(true);
    differs_->setSizePolicy(keepsPlace);
    row->addWidget(differs_);

    commentButton_ = new QToolButton(this);
    commentButton_->setObjectName(QStringLiteral("envVarCommentButton"));
    commentButton_->setAutoRaise(true);
    commentButton_->setToolTip(QStringLiteral("Add a comment"));
    row->addWidget(commentButton_);
    connect(commentButton_, &QToolButton::clicked, this, &QMEnvVarRow::editComment);

    remove_ = new QToolButton(this);
    remove_->setObjectName(QStringLiteral("envVarRemove"));
    remove_->setAutoRaise(true);
    remove_->setToolTip(QStringLiteral("Remove variable"));
    remove_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("minus.circle"), qm::tabs::secondary(), 14,
                                               devicePixelRatioF())));
    row->addWidget(remove_);
    connect(remove_, &QToolButton::clicked, this, [this] {
        // The tab hands the row a new callback while this one runs.
        auto onDelete = onDelete_;
        if (onDelete) onDelete();
    });

    opacity_ = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(opacity_);
    // Comes last, since render() writes to the widgets and the opacity effect made above.
    render();
}

// Renders even for an equal variable, because what the fields show also depends on the text staged
// in the buffer, which may have been stored since.
void QMEnvVarRow::setEnvVar(const QMEnvironmentVariable& envVar) {
    envVar_ = envVar;
    render();
}

void QMEnvVarRow::setDiffersFromFile(bool differs) {
    if (differs == differsFromFile_) return;
    differsFromFile_ = differs;
    render();
}

void QMEnvVarRow::render() {
    setObjectName(QStringLiteral("envVar-") + QString::fromStdString(envVar_.key));
    const bool on = envVar_.isEnabled;
    commentLine_->setVisible(hasComment());
    if (hasComment()) {
        // At most two lines of the comment.
        QString text = QStringLiteral("# ") + QString::fromStdString(*envVar_.comment);
        // A comment of the three lines "a", "b" and "c" is shown as "# a" and "b" with an
        // ellipsis; one or two lines are shown whole.
        const auto lines = text.split(QLatin1Char('\n'));
        if (lines.size() > 2) text = lines[0] + QLatin1Char('\n') + lines[1] + QStringLiteral("\u2026");
        commentLine_->setText(text);
    }
    {
        const QSignalBlocker block(enabled_);
        enabled_->setChecked(on);
    }
    enabled_->setToolTip(on ? QStringLiteral("Enabled \u2014 written to .env and passed to the server")
                            : QStringLiteral("Disabled \u2014 kept in .env as a commented-out line (# KEY=value)"));
    disabledMark_->setText(on ? QString() : QStringLiteral("#"));
    // A field the developer is typing in keeps its text until it is stored.
    const auto key = QString::fromStdString(buffer_->stagedKey(envVar_.id).value_or(envVar_.key));
    showText(key_, key, QStringLiteral("name"));
    // A field that was emptied has an empty string staged, and value_or() keeps it; only a field
    // with nothing staged falls back to the stored text.
    const auto value = QString::fromStdString(buffer_->stagedValue(envVar_.id).value_or(envVar_.value));
    showText(value_, value, QStringLiteral("value"));
    enabled_->setAccessibleName(QStringLiteral("Enabled: ") + key);
    key_->setAccessibleName(QStringLiteral("Name"));
    value_->setAccessibleName(QStringLiteral("Value of ") + key);
    commentButton_->setAccessibleName(QStringLiteral("Comment on ") + key);
    remove_->setAccessibleName(QStringLiteral("Remove ") + key);
    const QColor text = on ? QApplication::palette().color(QPalette::Text) : qm::tabs::secondary();
    for (auto* field : {key_, value_}) {
        QPalette palette = field->palette();
        palette.setColor(QPalette::Text, text);
        field->setPalette(palette);
    }
    differs_->setVisible(differsFromFile_);
    const QColor tint = hasComment() ? QMBrand::emberText(isDark()) : qm::tabs::secondary();
    commentButton_->setIcon(QIcon(qm::symbols::pixmap(
        hasComment() ? QStringLiteral("text.bubble.fill") : QStringLiteral("text.bubble"), tint, 14,
        devicePixelRatioF())));
    opacity_->setOpacity(on ? 1.0 : 0.65);
}

void QMEnvVarRow::showText(QLineEdit* field, const QString& text, const QString& what) {
    // A text too long to edit within a frame is not put in the field, which
    // would hold the window at each key: the field shows its start,
    // read-only, and says why; the text stays as it is.
    const QString refusal = qm::editable::lineEditorRefusal(text);
    if (refusal.isEmpty()) {
        // A field locked by an earlier render is opened again, and the tooltip that explained the
        // lock goes with it.
        if (field->isReadOnly()) {
            field->setReadOnly(false);
            field->setToolTip(QString());
        }
        // setText() moves the cursor to the end and clears the undo history, and a render can come
        // while the developer is typing, so an equal text is left alone.
        if (field->text() != text) field->setText(text);
        return;
    }
    const QString shown = qm::outside::cut(text, 200);
    if (field->isReadOnly() && field->text() == shown) return;
    field->setReadOnly(true);
    field->setText(shown);
    // Its start in view, not the end of what is shown.
    field->setCursorPosition(0);
    field->setToolTip(qm::outside::rich(refusal + QStringLiteral(" The ") + what +
                                        QStringLiteral(" stays as it is; change it in the project\u2019s .env file, "
                                                       "then Update from .env.")));
}

// Opens at most one popover per row. The editor lives inside it: closing the popover hides the
// editor, which commits, and then both are deleted. popover_ stays set until that happens, so a
// second call returns at once.
void QMEnvVarRow::editComment() {
    if (popover_) return;
    popover_ = new QFrame(this, Qt::Popup);
    popover_->setObjectName(QStringLiteral("envVarCommentPopover"));
    popover_->setAttribute(Qt::WA_DeleteOnClose);
    popover_->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(0, 0, 0, 0);
    const QMUUID id = envVar_.id;
    // The commit holds the id by value and a guarded pointer to the buffer, and nothing of the
    // row, so it still reaches the right variable if the row has been given another, and does
    // nothing once the buffer is gone.
    QPointer<QMEnvEditBuffer> buffer(buffer_);
    commentEditor_ = new QMCommentEditor(envVar_.comment.value_or(""), [buffer, id](std::optional<std::string> comment) {
        if (buffer) buffer->storeNow(id, [comment](QMEnvironmentVariable& variable) { variable.comment = comment; });
    }, popover_);
    layout->addWidget(commentEditor_);
    // Both pointers must become null with the popover: the tab reads commentEditor() to tell
    // whether a row is being edited, and editComment() opens nothing while popover_ is set.
    connect(popover_, &QObject::destroyed, this, [this] {
        popover_ = nullptr;
        commentEditor_ = nullptr;
    });
    // Sized before it is moved, because the centring uses its width: a popover 304 wide under a
    // button 24 wide starts at 12 - 152 = -140 from the button's left edge.
    popover_->adjustSize();
    popover_->move(commentButton_->mapToGlobal(QPoint(commentButton_->width() / 2 - popover_->width() / 2,
                                                      commentButton_->height())));
    popover_->show();
    commentEditor_->textEdit()->setFocus();
}

// Only the handle starts a drag. Its presses and moves are consumed here: a press notes where it
// began, and a move starts the drag once the left button is held and the pointer has gone far
// enough.
bool QMEnvVarRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == handle_) {
        if (event->type() == QEvent::MouseButtonPress) {
            pressedAt_ = static_cast<QMouseEvent*>(event)->position().toPoint();
            return true;
        }
        if (event->type() == QEvent::MouseMove) {
            auto* move = static_cast<QMouseEvent*>(event);
            // The distances across and down are added: with a start distance of 10, a press at (5,
            // 5) and a move to (9, 11) give 4 + 6 = 10, which is enough.
            if ((move->buttons() & Qt::LeftButton) &&
                (move->position().toPoint() - pressedAt_).manhattanLength() >= QApplication::startDragDistance())
                startDrag();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Sends the id as text under the row's own mime type, and the tab's list parses it back. The
// list's drop handler makes the new order while exec() runs, so the action that exec() returns is
// not needed here.
void QMEnvVarRow::startDrag() {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(dragMimeType), QByteArray::fromStdString(envVar_.id.uuidString()));
    drag->setMimeData(data);
    drag->setPixmap(grab());
    drag->exec(Qt::MoveAction);
}
