#pragma once

// The editor of the table browser's statement bar. Qt lays out a whole line
// of text on every change to it, which for a statement pasted as one line of
// megabytes holds the window for seconds at the paste and at each key. A
// statement with a line longer than `longestEditedLine` is therefore held
// whole beside the text widget: the editor shows its start, read-only, and
// says how long it is; Run runs all of it, Copy copies all of it, Backspace
// or Delete clears it, and a paste replaces it. Shorter statements are
// edited as usual.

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
    // Shows `text`, holding it when one of its lines is too long to edit.
    void setStatement(const QString& text);
    bool isHolding() const { return held_.has_value(); }

    static bool hasLongLine(const QString& text);

Q_SIGNALS:
    // The user changed the statement (typed, pasted, dropped or cleared it).
    void statementEdited();

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    QMimeData* createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData* source) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void hold(QString text);
    void release(const QString& text);

    std::optional<QString> held_;
    bool showing_ = false;
};
