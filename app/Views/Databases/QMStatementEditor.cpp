#include "Views/Databases/QMStatementEditor.hpp"

#include "Models/Text/QMEditableText.hpp"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMimeData>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

QMStatementEditor::QMStatementEditor(QWidget* parent) : QPlainTextEdit(parent) {
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!showing_ && !held_) Q_EMIT statementEdited();
    });
}

namespace {

// What ends a block of the editor's document, a line Qt lays out whole (a
// line separator, U+2028, doesn't).
bool isLineBreak(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator;
}

// The document's text with a line feed for each of its block ends (the only
// paragraph separators it holds: one typed or pasted would have ended a
// block itself) and every other character as it is, unlike toPlainText(),
// which also turns no-break spaces into spaces and line separators into
// line feeds.
QString exactText(const QTextDocument* document) {
    QString text = document->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

}  // namespace

bool QMStatementEditor::isUnkept(QChar c) {
    // Besides the line ends, the marks of a frame's start and end.
    return c == QLatin1Char('\r') || c == QChar::ParagraphSeparator || c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1;
}

bool QMStatementEditor::hasLongLine(const QString& text) {
    qsizetype start = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (isLineBreak(text[at]))
            start = at + 1;
        else if (at - start >= longestEditedLine)
            return true;
    }
    return false;
}

QString QMStatementEditor::holdingReason(const QString& text) {
    if (hasLongLine(text)) return QStringLiteral("a line too long to edit here");
    if (qm::editable::longestJoinedRun(text) > qm::editable::longestCluster)
        return QStringLiteral("more combining marks on one character than can be edited here");
    if (std::any_of(text.begin(), text.end(), isUnkept))
        return QStringLiteral("a carriage return or paragraph separator, which this editor would turn into a line "
                              "feed");
    return {};
}

QString QMStatementEditor::statement() const { return held_ ? *held_ : exactText(document()); }

bool QMStatementEditor::hasText() const {
    if (held_ || document()->blockCount() > 1) return true;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QString line = block.text();
        if (std::any_of(line.begin(), line.end(), [](QChar c) { return c != QLatin1Char(' ') && c != QLatin1Char('\t'); }))
            return true;
    }
    return false;
}

void QMStatementEditor::setStatement(const QString& text) {
    if (const QString reason = holdingReason(text); !reason.isEmpty()) {
        hold(text, reason);
        return;
    }
    if (!held_ && statement() == text) return;
    release(text);
}

void QMStatementEditor::hold(QString text, const QString& reason) {
    const auto length = text.size();
    held_ = std::move(text);
    showing_ = true;
    setReadOnly(true);
    // The note comes first, where the editor's two lines show it. What is
    // shown is the start, with what the document can't keep as spaces.
    QString start = held_->left(shownStart);
    for (auto& c : start)
        if (isUnkept(c)) c = QLatin1Char(' ');
    setPlainText(QStringLiteral("[A statement of %1 characters with %2: only its start is shown. Run runs all of "
                                "it, Copy copies all of it, Backspace clears it.]\n")
                     .arg(QLocale().toString(static_cast<qlonglong>(length)), reason) +
                 start + QStringLiteral("\u2026"));
    showing_ = false;
}

void QMStatementEditor::release(const QString& text) {
    held_.reset();
    setReadOnly(false);
    showing_ = true;
    setPlainText(text);
    moveCursor(QTextCursor::End);
    showing_ = false;
}

QMimeData* QMStatementEditor::createMimeDataFromSelection() const {
    auto* data = new QMimeData;
    if (held_) {
        // What the editor shows of a held statement is not the statement.
        data->setText(*held_);
        return data;
    }
    // The selection's characters as they are.
    QString selected = textCursor().selectedText();
    selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    data->setText(selected);
    return data;
}

bool QMStatementEditor::canInsertFromMimeData(const QMimeData* source) const {
    return source->hasText() || QPlainTextEdit::canInsertFromMimeData(source);
}

void QMStatementEditor::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText()) return;
    const QString pasted = source->text();
    if (held_) {
        // The held statement can't be edited in part: a paste takes its place.
        setStatement(pasted);
        Q_EMIT statementEdited();
        return;
    }
    if (!insertExactly(pasted)) QPlainTextEdit::insertFromMimeData(source);
}

bool QMStatementEditor::insertExactly(const QString& inserted) {
    // Only the lines the text lands in can grow past the bound: the text
    // before the selection on its first line, the text, and the text after
    // it on its last line.
    const QTextCursor cursor = textCursor();
    const int from = cursor.selectionStart(), to = cursor.selectionEnd();
    const QTextBlock first = document()->findBlock(from), last = document()->findBlock(to);
    const qsizetype before = from - first.position(), after = last.length() - 1 - (to - last.position());
    QString reason = holdingReason(inserted);
    if (reason.isEmpty()) {
        // The text's first line joins the text before it, its last the text after it.
        qsizetype firstLine = inserted.size(), lastLine = inserted.size();
        for (qsizetype at = 0; at < inserted.size(); ++at)
            if (isLineBreak(inserted[at])) {
                firstLine = std::min(firstLine, at);
                lastLine = inserted.size() - at - 1;
            }
        const bool oneLine = firstLine == inserted.size();
        if (oneLine ? before + inserted.size() + after <= longestEditedLine
                    : before + firstLine <= longestEditedLine && lastLine + after <= longestEditedLine) {
            // Marks joining the character before the selection make a cluster with it.
            if (qm::editable::longestJoinedRun(inserted) < 8) return false;
            const QString around = first.text().left(before).right(qm::editable::longestCluster + 1) + inserted;
            if (qm::editable::longestJoinedRun(around) <= qm::editable::longestCluster) return false;
        }
        reason = holdingReason(exactText(document()).replace(from, to - from, inserted));
        if (reason.isEmpty()) return false;
    }
    // Positions count a character each, as the cursor does, and each line end as one.
    QString whole = exactText(document());
    whole.replace(from, to - from, inserted);
    hold(std::move(whole), reason);
    Q_EMIT statementEdited();
    return true;
}

void QMStatementEditor::keyPressEvent(QKeyEvent* event) {
    if (held_) {
        if (event->matches(QKeySequence::Paste)) {
            if (const QMimeData* data = QApplication::clipboard()->mimeData()) insertFromMimeData(data);
            return;
        }
        if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
            release(QString());
            Q_EMIT statementEdited();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // A line break of its own, not a line separator.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !isReadOnly()) {
        textCursor().insertText(QStringLiteral("\n"));
        ensureCursorVisible();
        return;
    }
    // A character typed that the document can't keep, or that joins too many.
    const QString typed = event->text();
    if (!typed.isEmpty() && !isReadOnly() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
        typed.front().isPrint() && insertExactly(typed))
        return;
    QPlainTextEdit::keyPressEvent(event);
}

void QMStatementEditor::inputMethodEvent(QInputMethodEvent* event) {
    if (!held_ && !isReadOnly() && event->preeditString().isEmpty() && event->replacementLength() == 0 &&
        !event->commitString().isEmpty() && insertExactly(event->commitString())) {
        event->accept();
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}
