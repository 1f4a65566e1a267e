#pragma once

// The Services page's list of databases: one place for every record, in the
// order it is handed, but a row widget only for the records in view. Each
// record's height comes from what its row shows (a connection line, the
// Redis no-password line, one or two lines of error), measured once per
// shape and width on a row that is never shown, so that a long list is laid
// out without laying out its rows. Rows that scroll out of view are bound to
// the records that scroll in; a row that has something open for its record
// (its menu, a question, a sheet) or holds the keyboard focus keeps its
// record until that is over. Rows in view are made a few milliseconds' worth
// a turn, so that neither the first showing nor a jump holds the window.

#include <QWidget>

#include "Models/QMDatabase.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

class QMAppViewModel;
class QMDatabaseRow;
class QMElidedLabel;
class QScrollArea;
class QTimer;

class QMDatabaseRowList final : public QWidget {
    Q_OBJECT
public:
    // `scroll` is the scroll area the list lies in: its view decides which
    // records get a row.
    QMDatabaseRowList(QMAppViewModel& appVM, QScrollArea* scroll, QWidget* parent);
    ~QMDatabaseRowList() override;

    // The records in the order shown, each once. A row kept for a record
    // that is still listed is handed its new state (and changes only what
    // changed); a record gone takes its row with it.
    void setRecords(std::vector<QMDatabase> records);
    std::size_t recordCount() const { return records_.size(); }
    // The records' ids in the order shown.
    std::vector<std::string> recordIDs() const;
    // Records in view still waiting for their row.
    std::size_t rowsToMake() const { return toMake_; }
    // The row showing the record of `id`, when one is made.
    QMDatabaseRow* rowFor(const std::string& id) const;
    // Where the record of `id` lies in the list, to scroll to it.
    std::optional<QRect> placeOf(const std::string& id) const;
    // Makes the record's row now (when it is listed) and scrolls it into view.
    QMDatabaseRow* showRecord(const std::string& id);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // What a record's row shows beside its first line, which decides its height.
    struct Shape {
        bool connection = true;
        bool noPassword = false;
        int errorLines = 0;
        int key() const { return (connection ? 1 : 0) | (noPassword ? 2 : 0) | (errorLines << 2); }
    };
    Shape shapeOf(const QMDatabase& record, int width) const;
    int heightOf(const QMDatabase& record, int width) const;
    int totalHeight(int width) const;
    // The records' tops at the list's width, worked out again when the
    // records or the width changed.
    void place();
    // Binds a row to each record in view and hands the rows out of view
    // back; new rows are made only when `make` (on a turn of their own).
    void fill(bool make = false);
    void requestFill();
    QRect areaInView() const;
    QMDatabaseRow* bind(const QMDatabase& record, bool make);
    void release(QMDatabaseRow* row);
    void watchAncestors();
    // The focusable controls of a row, left to right.
    static std::vector<QWidget*> controls(QMDatabaseRow* row);
    // Moves the focus to the first focusable widget outside the list, after
    // (or before) it in the window's order.
    bool leaveList(bool next);
    bool focusRecord(std::size_t index, bool first);

    QMAppViewModel& appVM_;
    QScrollArea* scroll_;
    std::vector<QMDatabase> records_;
    std::unordered_map<std::string, std::size_t> indexByID_;
    std::vector<int> tops_;  // one per record, then the list's height
    int placedWidth_ = -1;
    std::unordered_map<std::string, QMDatabaseRow*> rows_;
    std::vector<QMDatabaseRow*> spare_;
    std::size_t toMake_ = 0;
    QTimer* making_ = nullptr;
    bool watching_ = false;
    bool filling_ = false;

    // Measuring: a row never shown, and a label like its error line.
    QMDatabaseRow* prototype_ = nullptr;
    QMElidedLabel* errorMeasure_ = nullptr;
    mutable int errorInset_ = -1;  // the row's width less its error line's
    mutable std::map<std::pair<int, int>, int> shapeHeights_;  // (width, shape) -> height
    mutable std::unordered_map<std::string, std::tuple<QString, int, int>> errorLines_;  // id -> (text, width, lines)
    mutable std::map<int, int> totals_;  // width -> height
};
