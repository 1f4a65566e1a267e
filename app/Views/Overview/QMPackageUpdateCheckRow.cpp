#include "Views/Overview/QMPackageUpdateCheckRow.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMPackageUpdateCheckRow::QMPackageUpdateCheckRow(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&, QWidget* parent)
    : QWidget(parent), project_(project) {
    setObjectName(QStringLiteral("packageUpdateCheckRow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("the package update check row and its update actions"), this));
}

void QMPackageUpdateCheckRow::setProject(const QMProject& project) { project_ = project; }
