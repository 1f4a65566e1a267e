#pragma once

// The editor of the table browser's statement bar. It runs exactly what was
// typed: its text is the document's own characters (a no-break space stays
// one, a line separator stays one), with a line break wherever the document
// ends a line; Shift+Return ends a line there too, where a plain text editor
// would put a line separator the engine doesn't read as one.
//
// Some statements can't be edited here as they are. Qt lays out a whole line
// of text on every change to it, which for a statement pasted as one line of
// megabytes holds the window for seconds at the paste and at each key, and
// shapes a cluster of thousands of combining marks as slowly; and the
// document ends a line at a carriage return, a paragraph separator or its
// own frame marks, so that they would come back as line feeds. Such a
// statement is held whole beside the text widget: the editor shows its
// start, read-only, and says why; Run runs all of it, Copy copies all of it,
// Backspace or Delete clears it, and a paste replaces it. Other statements
// are edited as usual.

#include <QPlainTextEdit>
#include <QString>

#include <optional>

class QMStatementEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr qsizetype longestEditedLine = 16 * 1024;
    // The characters of a held statement shown in the editor.
    static constexpr qsizetype shownStart = 1000;

    explicit QMStatementEditor(QWidget* parent = nullptr);

    // The whole statement: the held one, else the editor's text.
    QString statement() const;
    // Shows `text`, holding it when it can't be edited here as it is.
    void setStatement(const QString& text);
    bool isHolding() const { return held_.has_value(); }
    // The statement holds more than spaces and tabs (a line break counts);
    // read without copying the text.
    bool hasText() const;

    static bool hasLongLine(const QString& text);
    // A character the document would turn into a line break.
    static bool isUnkept(QChar c);
    // Why `text` can't be edited here as it is; empty when it can.
    static QString holdingReason(const QString& text);

Q_SIGNALS:
    // The user changed the statement (typed, pasted, dropped or cleared it).
    void statementEdited();

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    QMimeData* createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData* source) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    // Puts `text` where the selection is, holding the result when it can't
    // be edited here; true when it was put in.
    bool insertExactly(const QString& text);
    void hold(QString text, const QString& reason);
    void release(const QString& text);

    std::optional<QString> held_;
    bool showing_ = false;
};
