/*
 * Stacks a sunken line and a frameless scroll area into the caller's column, then hands back the
 * widget inside that area.
 */
#include "Views/Widgets/QMPageFrame.hpp"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

QWidget* qm::page::addScrollingForm(QWidget* page, QVBoxLayout* column, QVBoxLayout** formColumn) {
    auto* line = new QFrame(page);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);

    auto* scroll = new QScrollArea(page);
    // Without this the form would keep its own size and not follow the page's width.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(scroll);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);
    scroll->setWidget(form);
    column->addWidget(scroll, 1);
    if (formColumn) *formColumn = layout;
    return form;
}
