#pragma once

// The small pieces the tray panel is made of: a full-width row that takes
// the brand tint while the pointer is over it, a list that scrolls once it is
// taller than 280 pixels, coloured status dots and the start and stop glyphs.


#include <QAbstractButton>
#include <QScrollArea>
#include <QWidget>

class QBoxLayout;
class QLabel;
class QToolButton;

namespace QMMenuBarRules {
enum class Light;
}

namespace qm::menubar {

inline constexpr int panelWidth = 260;
inline constexpr int scrollCap = 280;

// The colour of a light: green, orange, red, or the secondary colour at 40 %.
QColor lightColor(QMMenuBarRules::Light light, const QWidget* widget);
QFont caption2(const QFont& base);

// A label in a font and colour, on one line unless `wrap`.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap = false);
// The section titles ("Needs Attention", "Services", "Projects").
QLabel* sectionTitle(const QString& title, bool padded, QWidget* parent);
// A borderless button showing a symbol.
QToolButton* glyphButton(const QString& symbol, const QColor& tint, int size, QWidget* parent);
// The start ("play.fill", brand colour) and stop ("stop.fill") glyph buttons.
QToolButton* startGlyph(QWidget* parent);
QToolButton* stopGlyph(QWidget* parent);
// An indeterminate spinner in the mini size.
QWidget* miniProgress(QWidget* parent);

}  // namespace qm::menubar

// A filled circle of a status colour.
class QMMenuDot : public QWidget {
public:
    QMMenuDot(QColor color, int size, QWidget* parent = nullptr);
    QColor color() const { return color_; }
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    int size_;
};

// A full-width row of the panel: 14 pixels of margin left and right, 5 above
// and below, tinted while the pointer is over it or it is pressed. Its
// contents go into `contents()`; a row that is not `clickable` only tints.
class QMMenuRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit QMMenuRow(QWidget* parent = nullptr, bool clickable = true);

    QBoxLayout* contents() const { return contents_; }
    bool hovered() const { return hovered_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QBoxLayout* contents_;
    bool clickable_;
    bool hovered_ = false;
};

// A one-line label that shortens its text with an ellipsis to fit.
class QMElidingLabel : public QWidget {
public:
    QMElidingLabel(QString text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// A list that takes the height of its content up to 280 pixels and scrolls
// beyond that.
class QMMenuScrollCap : public QScrollArea {
public:
    explicit QMMenuScrollCap(QWidget* content, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updatePolicy();
};
