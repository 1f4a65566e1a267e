#pragma once

// Shows a mail's document that was laid out elsewhere (QMMailPreviewPage):
// it paints and hit-tests the document's layout as it is and never lays it
// out again, so that no mail, however large, holds the window. It tells the
// width documents are to be laid out at (the text area with room kept for
// the vertical scroll bar, so that the bar coming or going changes nothing).
//
// Like a read-only text browser: the pointer's link (highlighted()), clicks
// on links (anchorClicked()), links reached with Tab and opened with Return,
// scrolling by wheel and keys, text selected by dragging or double-clicking
// and copied as plain text.

#include <QAbstractScrollArea>
#include <QPointer>
#include <QString>
#include <QTextCursor>
#include <QUrl>

#include <utility>

class QTextDocument;

class QMMailPreviewView : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit QMMailPreviewView(QWidget* parent = nullptr);

    // Shows `document` (not owned; it must stay laid out while shown).
    // `keepPosition` keeps the scroll position, as for the same mail laid
    // out again; otherwise the view starts at the top.
    void setDocument(QTextDocument* document, bool keepPosition = false);
    QTextDocument* document() const { return document_; }

    // The width the view's documents are to be laid out at.
    int layoutWidth() const;

    // Scrolls to the anchor named `name`, if the document has one.
    void scrollToAnchor(const QString& name);
    // Where `cursor` is, in the viewport's coordinates.
    QRect cursorRect(const QTextCursor& cursor) const;

    QString selectedText() const;
    // The selection as positions in the document (equal: none), as assistive
    // technology reads and sets it.
    std::pair<int, int> selection() const;
    void setSelection(int anchor, int position);
    // The position of the document at a point of the viewport (-1: none), and
    // the scrolling that brings a position into view.
    int positionAt(QPointF viewportPoint) const;
    void ensureVisible(int position);
    void selectAll();
    void copy() const;
    // Forgets the link under the pointer, telling highlighted() with an empty
    // URL if there was one.
    void forgetHoveredAnchor();

Q_SIGNALS:
    // The link under the pointer changed (empty: none).
    void highlighted(const QUrl& url);
    // A link was clicked: pressed and released on it without selecting.
    void anchorClicked(const QUrl& url);
    void layoutWidthChanged(int width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QPointF documentPoint(QPointF viewportPoint) const;
    QString anchorAt(QPointF viewportPoint) const;
    void updateScrollBars();
    void hover(const QString& anchor);

    QPointer<QTextDocument> document_;
    QTextCursor selection_;
    QString focusedLink_;  // the link Tab reached, selected while it is
    QString hovered_;
    QString pressedAnchor_;
    bool selecting_ = false;
    int lastLayoutWidth_ = -1;
};
