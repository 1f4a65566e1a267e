#pragma once

// The Nimbrost hosting service's mark, drawn from vector shapes at any square
// size: a graphite tile with a teal ring, a white chevron and four dots,
// dropping detail as it gets small; in a dark palette the tile is inset and
// outlined.

#include <QColor>
#include <QWidget>

class QPainter;

class QMNimbrostMark : public QWidget {
public:
    enum class Detail { full, small, tiny };

    explicit QMNimbrostMark(qreal size, QWidget* parent = nullptr);

    qreal markSize() const { return size_; }
    QSize sizeHint() const override;

    // tiny below 24 points, small from 24 up to 32, full above.
    static Detail detail(qreal size);
    // Draws the mark into the square of side `size` at the painter's origin.
    static void draw(QPainter& painter, qreal size, Detail detail, bool dark);

    static QColor graphite() { return QColor(27, 29, 34); }
    static QColor teal() { return QColor(63, 201, 190); }
    static QColor edge() { return QColor(42, 45, 51); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal size_;
};
