/*
 * Shows one fixed line of placeholder text in a layout without margins; setProject() replaces the
 * stored project, but nothing drawn here is read from it.
 */
#include "Views/Overview/QMRebuildOnSaveRow.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMRebuildOnSaveRow::QMRebuildOnSaveRow(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                       QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Rebuild on save will be here."), this));
}

void QMRebuildOnSaveRow::setProject(const QMProject& project) { project_ = project; }
