#include "Views/Overview/QMOverviewPublishSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMOverviewPublishSection::QMOverviewPublishSection(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                                   QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Publishing will be here."), this));
}

void QMOverviewPublishSection::setProject(const QMProject& project) { project_ = project; }
