#include "Views/Maintenance/QMSheetFrame.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace QMSheetFrame {

Parts begin(QDialog* sheet, const QString& objectName, const QString& title) {
    sheet->setObjectName(objectName);
    sheet->setWindowTitle(title);
    sheet->setWindowModality(Qt::WindowModal);
    Parts parts;
    parts.layout = new QVBoxLayout(sheet);
    auto* heading = new QLabel(title, sheet);
    auto font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    heading->setFont(font);
    parts.layout->addWidget(heading);
    return parts;
}

void finish(QDialog* sheet, Parts& parts, const QString& closeName, const QString& actionText,
            const QString& actionName) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    parts.close = new QPushButton(QStringLiteral("Cancel"), sheet);
    parts.close->setObjectName(closeName);
    parts.action = new QPushButton(actionText, sheet);
    parts.action->setObjectName(actionName);
    parts.action->setDefault(true);
    buttons->addWidget(parts.close);
    buttons->addWidget(parts.action);
    parts.layout->addLayout(buttons);
    QObject::connect(parts.close, &QPushButton::clicked, sheet, &QDialog::reject);
}

QLabel* errorLabel(QDialog* sheet, const QString& objectName) {
    auto* label = new QLabel(sheet);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { color: #b3261e; }"));
    return label;
}

}  // namespace QMSheetFrame
