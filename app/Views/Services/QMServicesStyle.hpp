#pragma once

// The pieces the Services page and the network services section are made of:
// a form section (title and header controls over a rounded box, with an
// optional footer), labelled rows, status dots and indicators, warnings, small
// buttons, and a call that runs once on the next turn of the event loop
// however often it is asked for.

#include "Models/Services/QMServicesPageRules.hpp"

#include <QColor>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace qm::servicesStyle {

// A filled circle.
class Dot : public QWidget {
public:
    Dot(QColor color, int size, QWidget* parent);
    QColor color() const { return color_; }
    void setColor(QColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

struct Section {
    QWidget* widget = nullptr;   // the whole section
    QLabel* title = nullptr;     // its heading
    QHBoxLayout* header = nullptr;   // heading, then what is added here
    QVBoxLayout* content = nullptr;  // the rows in the box
    QLabel* footer = nullptr;        // hidden until it has a text
};
Section section(const QString& title, const QString& objectName, QWidget* parent);

// A row with the title on the leading side and `value` on the trailing side;
// a subtitle under the title when given.
QWidget* labelledRow(const QString& title, QWidget* value, QWidget* parent, const QString& subtitle = {},
                     const QString& objectName = {});
// A dot and a verbatim text in the secondary colour.
QWidget* statusIndicator(QColor color, const QString& text, const QString& objectName, QWidget* parent,
                         int spacing = 6);
QColor toneColor(qm::servicesPage::Tone tone, const QWidget* widget);
// The orange warning symbol beside a text; `markdown` renders inline code.
QWidget* warning(const QString& text, bool markdown, bool callout, const QString& objectName, QWidget* parent);
QLabel* secondaryLabel(const QString& text, const QString& objectName, QWidget* parent, bool caption = false);
QPushButton* smallButton(const QString& text, const QString& objectName, QWidget* parent, bool prominent = false);
// A small busy indicator.
QWidget* smallProgress(const QString& objectName, QWidget* parent);
// Removes and deletes (later) every item of the layout.
void clear(QLayout* layout);

// Runs `work` once on the next turn of the event loop, however often asked.
class Coalesced : public QObject {
public:
    Coalesced(std::function<void()> work, QObject* parent);
    void request();
    // Runs the work now when a run is pending.
    void flush();

private:
    std::function<void()> work_;
    QTimer* timer_;
};

}  // namespace qm::servicesStyle
