/*
 * Answers a Qt view's questions about one query result: its size, its headings, and how each cell
 * looks and is edited. setResult swaps the stored copy inside a model reset, and the other methods
 * read from that copy. The coordinates of the edited cell decide in flags whether setData accepts
 * typed text, which it passes to the handler without touching the stored rows.
 */
#include "Views/Databases/QMQueryResultTableModel.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include <QFont>
#include <QFontDatabase>

void QMQueryResultTableModel::setResult(const QMQueryResult& result) {
    // An equal result causes no reset, so an open editor survives a repeated read that brought the
    // same rows.
    if (result == result_) return;
    // The view closes every editor it holds on the reset.
    beginResetModel();
    result_ = result;
    // The old coordinates could name a different cell among the new rows, so the edited cell has
    // to be set again after a new result.
    editingRow_ = editingColumn_ = -1;
    endResetModel();
}

Qt::ItemFlags QMQueryResultTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // With no cell being edited the stored row is negative, which no valid index can match.
    if (index.isValid() && index.row() == editingRow_ && index.column() == editingColumn_) flags |= Qt::ItemIsEditable;
    return flags;
}

bool QMQueryResultTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable) || !editHandler_) return false;
    editHandler_(value.toString());
    return true;
}

QString QMQueryResultTableModel::shownText(const QMQueryCell& cell) {
    if (!cell) return QStringLiteral("NULL");
    if (cell->empty()) return QStringLiteral("\u2014");
    // A cell shows a bounded start of its value: laying out megabytes at each
    // paint would stall the window. The editor and the copy menu have it whole.
    QString text = qm::outside::cut(*cell, shownLimit);
    // One line: breaks and tabs show as visible marks, the value stays as it is.
    text.replace(QLatin1Char('\n'), QChar(0x21b5)).replace(QLatin1Char('\r'), QString()).replace(QLatin1Char('\t'), QChar(0x21e5));
    return text;
}

int QMQueryResultTableModel::rowCount(const QModelIndex& parent) const {
    // The cells of a table have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(result_.rows.size());
}

int QMQueryResultTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(result_.columns.size());
}

QVariant QMQueryResultTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto& row = result_.rows[static_cast<std::size_t>(index.row())];
    // A row may be shorter than the column list: with 3 columns and a row of 2 cells, column index
    // 2 gives an empty value for every role instead of reading past the end.
    if (static_cast<std::size_t>(index.column()) >= row.size()) return {};
    const auto& cell = row[static_cast<std::size_t>(index.column())];
    switch (role) {
        case Qt::DisplayRole: return shownText(cell);
        // NULL and empty text both reach the editor as an empty string; the edit role doesn't tell
        // them apart.
        case Qt::EditRole: return cell ? QString::fromStdString(*cell) : QString();
        // A cell is whatever the app's users typed: shown escaped, cut on a
        // character boundary.
        case Qt::ToolTipRole: return cell && cell->size() > 24 ? QVariant(qm::outside::rich(*cell)) : QVariant();
        case Qt::ForegroundRole:
            if (!cell || cell->empty()) return faint_;
            return {};
        case Qt::FontRole: {
            // Both fonts are built once, at the first request, because a view asks for this role
            // at each paint.
            static const QFont plain = [] {
                QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
                font.setPointSize(11);
                return font;
            }();
            static const QFont italic = [] {
                QFont font = plain;
                font.setItalic(true);
                return font;
            }();
            return cell ? plain : italic;
        }
        case Qt::TextAlignmentRole: return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
        default: return {};
    }
}

QVariant QMQueryResultTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || static_cast<std::size_t>(section) >= result_.columns.size())
        return {};
    if (role == Qt::DisplayRole) return QString::fromStdString(result_.columns[static_cast<std::size_t>(section)]);
    if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    if (role == Qt::FontRole) {
        QFont font;
        font.setPointSize(11);
        font.setWeight(QFont::DemiBold);
        return font;
    }
    return {};
}
