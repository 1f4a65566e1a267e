#pragma once

// Small pieces the form-style views share: a filled status dot, a dot beside
// a text, a small busy indicator, emptying a layout whose rows are built
// again from the models, and the status and text colours.

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;
class QLayout;
class QProgressBar;

// A filled circle, 8 × 8 points unless told otherwise.
class QMFilledDot : public QWidget {
public:
    explicit QMFilledDot(QColor color, QWidget* parent = nullptr, int size = 8);
    const QColor& color() const { return color_; }
    void setColor(const QColor& color);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    int size_;
};

namespace qm::formRows {

// A dot and a text side by side (6 points apart); the text label is named
// `<name>Text` and the dot `<name>Dot`.
QWidget* dotText(const QColor& dot, const QString& text, const QColor& textColor, const QString& name,
                 QWidget* parent);
// An indeterminate progress bar of a small control's size.
QProgressBar* spinner(QWidget* parent, const QString& name = {});
// Takes every item out of the layout: widgets leave at once and are deleted
// once the event that led here is over.
void clear(QLayout* layout);
// The secondary text colour of a widget's palette.
QColor secondary(const QWidget* widget);
// The status colours: in progress or due, fine, failed, a warning.
QColor orange();
QColor green();
QColor red();
QColor yellow();
// Shows a widget's text in `color`.
void setTextColor(QWidget* widget, const QColor& color);

}  // namespace qm::formRows
