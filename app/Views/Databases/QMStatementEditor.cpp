#include "Views/Databases/QMStatementEditor.hpp"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLocale>
#include <QMimeData>
#include <QTextBlock>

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

}  // namespace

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

QString QMStatementEditor::statement() const { return held_ ? *held_ : toPlainText(); }

void QMStatementEditor::setStatement(const QString& text) {
    if (hasLongLine(text)) {
        hold(text);
        return;
    }
    if (!held_ && toPlainText() == text) return;
    release(text);
}

void QMStatementEditor::hold(QString text) {
    const auto length = text.size();
    held_ = std::move(text);
    showing_ = true;
    setReadOnly(true);
    // The note comes first, where the editor's two lines show it.
    setPlainText(QStringLiteral("[A statement of %1 characters, too long to edit here: only its start is shown. Run "
                                "runs all of it, Copy copies all of it, Backspace clears it.]\n")
                     .arg(QLocale().toString(static_cast<qlonglong>(length))) +
                 held_->left(shownStart) + QStringLiteral("\u2026"));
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
    if (!held_) return QPlainTextEdit::createMimeDataFromSelection();
    // What the editor shows of a held statement is not the statement.
    auto* data = new QMimeData;
    data->setText(*held_);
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
    // Only the lines the paste lands in can grow past the bound: the text
    // before the selection on its first line, the paste, and the text after
    // it on its last line.
    const QTextCursor cursor = textCursor();
    const int from = cursor.selectionStart(), to = cursor.selectionEnd();
    const QTextBlock first = document()->findBlock(from), last = document()->findBlock(to);
    const qsizetype before = from - first.position(), after = last.length() - 1 - (to - last.position());
    if (!hasLongLine(pasted)) {
        // The paste's first line joins the text before it, its last the text after it.
        qsizetype firstLine = pasted.size(), lastLine = pasted.size();
        for (qsizetype at = 0; at < pasted.size(); ++at)
            if (isLineBreak(pasted[at])) {
                firstLine = std::min(firstLine, at);
                lastLine = pasted.size() - at - 1;
            }
        const bool oneLine = firstLine == pasted.size();
        if (oneLine ? before + pasted.size() + after <= longestEditedLine
                    : before + firstLine <= longestEditedLine && lastLine + after <= longestEditedLine) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
    }
    // toPlainText() counts a position per character, as the cursor does.
    QString whole = toPlainText();
    whole.replace(from, to - from, pasted);
    hold(std::move(whole));
    Q_EMIT statementEdited();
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
    }
    QPlainTextEdit::keyPressEvent(event);
}
