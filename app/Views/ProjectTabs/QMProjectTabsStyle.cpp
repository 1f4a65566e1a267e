/*
 * Supplies the colours, fonts and small widgets from which the project tabs are drawn. The text
 * shades are read from the application's palette on each call, so a widget keeps the shade it was
 * given until it is coloured again. The two dialog makers differ in their last step: alert opens
 * its box, while savePanel leaves that to the caller. Both dialogs delete themselves on close.
 */
#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QToolButton>

QColor qm::tabs::orange() { return QColor(230, 126, 0); }
QColor qm::tabs::green() { return QColor(40, 160, 70); }
QColor qm::tabs::blue() { return QColor(20, 110, 230); }
QColor qm::tabs::red() { return QColor(215, 50, 40); }

QColor qm::tabs::secondary() {
    QColor colour = QApplication::palette().color(QPalette::WindowText);
    colour.setAlphaF(0.65f);
    return colour;
}

QColor qm::tabs::tertiary() {
    QColor colour = QApplication::palette().color(QPalette::WindowText);
    colour.setAlphaF(0.42f);
    return colour;
}

QFont qm::tabs::monospaced(qreal pointSize, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

// Scales the font it is given, so passing a caption font shrinks it twice: 13 points become 11.05,
// then about 9.4.
QFont qm::tabs::caption(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

// Labels draw with WindowText, text fields and item views with Text, buttons with ButtonText;
// setting all three lets one call serve any of these widgets.
void qm::tabs::setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QToolButton* qm::tabs::symbolButton(const QString& text, const QString& symbol, const QString& objectName,
                                    QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setText(text);
    // The icon is drawn once, in the secondary shade of this moment and at the button's current
    // pixel ratio.
    button->setIcon(QIcon(qm::symbols::pixmap(symbol, secondary(), 14, button->devicePixelRatioF())));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    return button;
}

// Can be called again on the same label to swap its symbol; the fixed size follows the new one, so
// a different size moves the layout around it.
void qm::tabs::setSymbol(QLabel* label, const QString& symbol, const QColor& tint, int size) {
    label->setPixmap(qm::symbols::pixmap(symbol, tint, size, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
}

QLabel* qm::tabs::symbolLabel(const QString& symbol, const QColor& tint, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    setSymbol(label, symbol, tint, size);
    return label;
}

QWidget* qm::tabs::divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    // A plain frame line is drawn in the WindowText colour, which is why the faint shade is set
    // under that role below.
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    QColor colour = QApplication::palette().color(QPalette::WindowText);
    colour.setAlphaF(0.15f);
    palette.setColor(QPalette::WindowText, colour);
    line->setPalette(palette);
    return line;
}

QFileDialog* qm::tabs::savePanel(QWidget* parent, const QString& objectName, const QString& title,
                                 const QString& fileName) {
    auto* panel = new QFileDialog(parent, title);
    panel->setObjectName(objectName);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // Qt asks for this option before other properties are set, since it decides which kind of
    // dialog receives them.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setWindowModality(Qt::WindowModal);
    panel->selectFile(fileName);
    return panel;
}

// Returns at once without waiting for an answer. The pointer is valid until the box closes, so a
// caller that keeps it longer needs a guarded pointer.
QMessageBox* qm::tabs::alert(QWidget* parent, const QString& objectName, const QString& title, const QString& message) {
    // The message quotes file names and the system's error.
    auto* box = new QMessageBox(QMessageBox::Warning, title, qm::outside::rich(message), QMessageBox::Ok, parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}
