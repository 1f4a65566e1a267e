/*
 * Builds what the maintenance sheets have in common: the heading, the button row, the error label
 * and a list with wrapping rows. A sheet calls begin() first, adds its content to the returned
 * layout and then calls finish(), which puts the buttons below that content and fills in Parts'
 * close and action, null until then. Widgets get the dialog as parent, so it deletes them.
 */
#include "Views/Maintenance/QMSheetFrame.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include <QDialog>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Rows as tall as their wrapped text in the list's current column width.
class WrappingDelegate : public QStyledItemDelegate {
public:
    // The list is also the delegate's parent, so the delegate goes with it and list_ stays valid
    // for as long as it is used.
    explicit WrappingDelegate(QTreeWidget* list) : QStyledItemDelegate(list), list_(list) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const int width = list_->columnWidth(index.column()) - 8;
        // A column too narrow to hold text has no useful wrapped height, so the standard size
        // stands.
        if (width <= 0) return size;
        // The box is 1 << 20 (1,048,576) pixels tall, so in practice only the width limits the
        // text and the result tells how tall it wraps.
        const QRect text = option.fontMetrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap,
                                                           index.data(Qt::DisplayRole).toString());
        size.setHeight(std::max(size.height(), text.height() + 4));
        return size;
    }

private:
    QTreeWidget* list_;
};

}  // namespace

namespace QMSheetFrame {

QTreeWidget* wrappingList(QDialog* sheet, const QString& objectName, const QStringList& headers) {
    auto* list = new QTreeWidget(sheet);
    list->setObjectName(objectName);
    list->setColumnCount(static_cast<int>(headers.size()));
    list->setHeaderLabels(headers);
    list->setWordWrap(true);
    list->setUniformRowHeights(false);
    list->setTextElideMode(Qt::ElideNone);
    list->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    list->header()->setStretchLastSection(true);
    // Only the last column wraps: with two headers that is column 1.
    list->setItemDelegateForColumn(static_cast<int>(headers.size()) - 1, new WrappingDelegate(list));
    // Row heights depend on the column's width, so they are laid out again after a resize;
    // otherwise rows would keep the height of the old width.
    QObject::connect(list->header(), &QHeaderView::sectionResized, list, [list] { list->doItemsLayout(); });
    return list;
}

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
    // reject() ends in the virtual done(), where a sheet can refuse to close.
    QObject::connect(parts.close, &QPushButton::clicked, sheet, &QDialog::reject);
}

QLabel* errorLabel(QDialog* sheet, const QString& objectName) {
    auto* label = qm::outside::label(sheet);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { color: #b3261e; }"));
    return label;
}

}  // namespace QMSheetFrame
