#include "Views/Databases/QMDatabaseRow.hpp"

#include <QHBoxLayout>
#include <QLabel>

QMDatabaseRow::QMDatabaseRow(QMDatabase database, QMAppViewModel&, QWidget* parent, bool, std::optional<LinkAction>)
    : QWidget(parent), label_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(label_);
    setDatabase(std::move(database));
}

void QMDatabaseRow::setDatabase(QMDatabase database) {
    database_ = std::move(database);
    label_->setText(QString::fromStdString(database_.name + " \u00b7 " + std::string(qm::displayName(database_.type))));
}
