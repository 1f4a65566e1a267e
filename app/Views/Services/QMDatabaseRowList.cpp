#include "Views/Services/QMDatabaseRowList.hpp"

#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Widgets/QMElidedLabel.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QResizeEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <unordered_set>

namespace {

// Room beyond the view where rows are kept ready, so that a small scroll
// binds rows already made.
constexpr int overscan = 120;
// How long a turn makes rows before it lets the window answer and paint.
constexpr qint64 makingPerTurnMs = 5;
// Rows the list keeps for reuse beyond those in view.
constexpr std::size_t spareRows = 8;
// Room between two rows.
constexpr int rowSpacing = 8;

QString text(const std::string& value) { return QString::fromStdString(value); }

// A record of the shape, to measure a row by.
QMDatabase sample(bool connection, bool noPassword, int errorLines) {
    QMDatabase record(QMUUID::random(), "sample", QMDatabaseType::postgresql, 5432, QMDatabaseStatus::stopped,
                      "127.0.0.1");
    record.databaseName = "sample";
    if (!connection) {
        record.type = QMDatabaseType::sqlite;
        record.databaseName.reset();
    } else if (noPassword) {
        record.type = QMDatabaseType::redis;
    }
    if (errorLines == 1) record.errorMessage = "x";
    // Far longer than two lines at any width: cut to two.
    if (errorLines >= 2) record.errorMessage = std::string(4000, 'x') + " " + std::string(4000, 'x');
    return record;
}

// Forgets what a layout and the layouts in it worked out: a row never shown
// is never laid out, so its inner layouts would keep the measures of the
// shape it had before.
void invalidateAll(QLayoutItem* item) {
    item->invalidate();
    if (auto* widget = item->widget(); widget && widget->layout()) {
        invalidateAll(widget->layout());
        // The item's own measures of the widget.
        widget->updateGeometry();
    }
    if (auto* layout = item->layout())
        for (int i = 0; i < layout->count(); ++i) invalidateAll(layout->itemAt(i));
}

int rowHeight(QWidget* row, int width) {
    auto* layout = row->layout();
    invalidateAll(layout);
    if (layout->hasHeightForWidth()) return layout->totalHeightForWidth(width);
    return layout->totalSizeHint().height();
}

}  // namespace

QMDatabaseRowList::QMDatabaseRowList(QMAppViewModel& appVM, QScrollArea* scroll, QWidget* parent)
    : QWidget(parent), appVM_(appVM), scroll_(scroll) {
    setObjectName(QStringLiteral("databaseList"));
    // Its height is its records' at the width the layout gives it: a
    // height hint worked out at another width would hold it too short or
    // too tall after the window narrows or widens.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The list takes the focus on the rows' behalf: Tab walks the rows in
    // their order, whichever row widgets are made.
    setFocusPolicy(Qt::TabFocus);
    making_ = new QTimer(this);
    making_->setSingleShot(true);
    making_->setInterval(0);
    making_->callOnTimeout(this, [this] { fill(true); });

    prototype_ = new QMDatabaseRow(sample(true, false, 0), appVM_, this, true);
    prototype_->stopFollowingRecord();
    prototype_->setObjectName(QString());
    prototype_->hide();
    errorMeasure_ = new QMElidedLabel(2, this);
    errorMeasure_->hide();
    if (auto* error = prototype_->findChild<QLabel*>(QStringLiteral("errorLine"))) errorMeasure_->setFont(error->font());

    if (scroll_) {
        connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
        connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
    }
}

QMDatabaseRowList::~QMDatabaseRowList() = default;

// ---- Measuring

QMDatabaseRowList::Shape QMDatabaseRowList::shapeOf(const QMDatabase& record, int width) const {
    Shape shape;
    shape.connection = !(record.type == QMDatabaseType::sqlite && !record.databaseName);
    shape.noPassword = record.type == QMDatabaseType::redis && (!record.password || record.password->empty());
    if (!record.errorMessage) return shape;
    if (errorInset_ < 0) {
        // Where the error line starts and ends in a row: the same at every width.
        constexpr int probe = 640;
        prototype_->setDatabase(sample(true, false, 1));
        prototype_->resize(probe, rowHeight(prototype_, probe));
        auto* error = prototype_->findChild<QLabel*>(QStringLiteral("errorLine"));
        // A row never shown lays out only on demand: each widget from the
        // row down to the error line places its children in its own size.
        std::vector<QWidget*> chain;
        for (QWidget* widget = error ? error->parentWidget() : nullptr; widget; widget = widget->parentWidget()) {
            chain.push_back(widget);
            if (widget == prototype_) break;
        }
        for (auto at = chain.rbegin(); at != chain.rend(); ++at)
            if (auto* layout = (*at)->layout()) layout->setGeometry((*at)->rect());
        errorInset_ = error ? probe - error->width() : 0;
    }
    const auto id = record.id.uuidString();
    const QString message = text(*record.errorMessage);
    auto& [cachedText, cachedWidth, lines] = errorLines_[id];
    if (cachedWidth != width || cachedText != message || lines == 0) {
        errorMeasure_->setFullText(message);
        const int spacing = std::max(errorMeasure_->fontMetrics().lineSpacing(), 1);
        lines = std::clamp(errorMeasure_->heightForWidth(std::max(width - errorInset_, 0)) / spacing, 1, 2);
        cachedText = message;
        cachedWidth = width;
    }
    shape.errorLines = lines;
    return shape;
}

int QMDatabaseRowList::heightOf(const QMDatabase& record, int width) const {
    const Shape shape = shapeOf(record, width);
    const auto key = std::pair{width, shape.key()};
    if (auto at = shapeHeights_.find(key); at != shapeHeights_.end()) return at->second;
    prototype_->setDatabase(sample(shape.connection, shape.noPassword, shape.errorLines));
    const int height = rowHeight(prototype_, width);
    shapeHeights_.emplace(key, height);
    return height;
}

int QMDatabaseRowList::totalHeight(int width) const {
    if (records_.empty()) return 0;
    if (auto at = totals_.find(width); at != totals_.end()) return at->second;
    int total = 0;
    for (const auto& record : records_) total += heightOf(record, width) + rowSpacing;
    total -= rowSpacing;
    // A few widths are asked in a layout pass; older ones are not asked again.
    if (totals_.size() > 8) totals_.clear();
    totals_.emplace(width, total);
    return total;
}

QSize QMDatabaseRowList::sizeHint() const {
    const int width = placedWidth_ > 0 ? placedWidth_ : std::max(this->width(), 400);
    return {400, totalHeight(width)};
}

QSize QMDatabaseRowList::minimumSizeHint() const { return {200, 0}; }

int QMDatabaseRowList::heightForWidth(int width) const { return totalHeight(width); }

void QMDatabaseRowList::place() {
    const int width = this->width();
    if (width == placedWidth_ && tops_.size() == records_.size() + 1) return;
    tops_.assign(records_.size() + 1, 0);
    int y = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        tops_[i] = y;
        y += heightOf(records_[i], width) + rowSpacing;
    }
    tops_.back() = records_.empty() ? 0 : y - rowSpacing;
    placedWidth_ = width;
}

// ---- Records

void QMDatabaseRowList::setRecords(std::vector<QMDatabase> records) {
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) index.emplace(records[i].id.uuidString(), i);
    // Rows whose record is gone leave the list's rows before anything is
    // hidden or handed new state: hiding a focused row or control moves the
    // focus, which binds rows of its own.
    QWidget* focus = window()->focusWidget();
    std::vector<QMDatabaseRow*> gone;
    std::optional<std::size_t> focusedGone;  // the old place of the record whose row held the focus
    std::vector<std::pair<std::string, QMDatabaseRow*>> kept;
    for (auto at = rows_.begin(); at != rows_.end();) {
        if (index.contains(at->first)) {
            kept.emplace_back(at->first, at->second);
            ++at;
            continue;
        }
        if (focus && (focus == at->second || at->second->isAncestorOf(focus)))
            if (auto old = indexByID_.find(at->first); old != indexByID_.end()) focusedGone = old->second;
        gone.push_back(at->second);
        at = rows_.erase(at);
    }
    for (auto at = errorLines_.begin(); at != errorLines_.end();)
        at = index.contains(at->first) ? std::next(at) : errorLines_.erase(at);
    std::vector<QMDatabase> previous = std::move(records_);
    records_ = std::move(records);
    indexByID_ = std::move(index);
    totals_.clear();
    placedWidth_ = -1;
    tops_.clear();
    setFocusPolicy(records_.empty() ? Qt::NoFocus : Qt::TabFocus);
    if (isVisible()) place();
    // The focus leaves a row whose record is gone for the next record still
    // listed (or the one before it), before that row is hidden.
    if (focusedGone) {
        std::optional<std::size_t> target;
        for (std::size_t i = *focusedGone + 1; i < previous.size() && !target; ++i)
            if (auto at = indexByID_.find(previous[i].id.uuidString()); at != indexByID_.end()) target = at->second;
        for (std::size_t i = std::min(*focusedGone, previous.size()); i-- > 0 && !target;)
            if (auto at = indexByID_.find(previous[i].id.uuidString()); at != indexByID_.end()) target = at->second;
        if (!target || !isVisible() || !focusRecord(*target, true)) {
            if (records_.empty() || !isVisible()) {
                leaveList(true);
            } else {
                setFocus(Qt::OtherFocusReason);
            }
        }
    }
    // A record gone takes its row, and what the row had open, with it.
    for (auto* row : gone) {
        row->hide();
        row->setObjectName(QString());
        row->deleteLater();
    }
    // A row kept for a record still listed is handed its new state, if the
    // focus moving above left it with its record.
    for (const auto& [id, row] : kept)
        if (rowFor(id) == row)
            if (auto at = indexByID_.find(id); at != indexByID_.end()) row->setDatabase(records_[at->second]);
    if (!isVisible() || tops_.size() != records_.size() + 1 || tops_.back() != height()) updateGeometry();
    fill();
}

std::vector<std::string> QMDatabaseRowList::recordIDs() const {
    std::vector<std::string> ids;
    ids.reserve(records_.size());
    for (const auto& record : records_) ids.push_back(record.id.uuidString());
    return ids;
}

QMDatabaseRow* QMDatabaseRowList::rowFor(const std::string& id) const {
    auto at = rows_.find(id);
    return at == rows_.end() ? nullptr : at->second;
}

std::optional<QRect> QMDatabaseRowList::placeOf(const std::string& id) const {
    auto at = indexByID_.find(id);
    if (at == indexByID_.end() || tops_.size() != records_.size() + 1) return std::nullopt;
    const int top = tops_[at->second];
    return QRect(0, top, width(), heightOf(records_[at->second], placedWidth_));
}

QMDatabaseRow* QMDatabaseRowList::showRecord(const std::string& id) {
    auto at = indexByID_.find(id);
    if (at == indexByID_.end()) return nullptr;
    place();
    auto* row = bind(records_[at->second], true);
    if (scroll_) scroll_->ensureWidgetVisible(row, 0, 0);
    fill();
    return rowFor(id);
}

// ---- Rows in view

QRect QMDatabaseRowList::areaInView() const {
    if (!scroll_ || !isVisible()) return {};
    auto* viewport = scroll_->viewport();
    if (!viewport->isAncestorOf(this)) return {};
    const QPoint origin = mapTo(viewport, QPoint(0, 0));
    const QRect shown = QRect(origin, size()) & viewport->rect().adjusted(0, -overscan, 0, overscan);
    if (shown.isEmpty()) return {};
    return shown.translated(-origin);
}

QMDatabaseRow* QMDatabaseRowList::bind(const QMDatabase& record, bool make) {
    const auto id = record.id.uuidString();
    // Only a listed record gets a row, at its place.
    const auto listed = indexByID_.find(id);
    if (listed == indexByID_.end() || tops_.size() != records_.size() + 1) return nullptr;
    QMDatabaseRow* row = rowFor(id);
    if (!row) {
        if (!spare_.empty()) {
            row = spare_.back();
            spare_.pop_back();
            row->setDatabase(record);
        } else if (make) {
            row = new QMDatabaseRow(record, appVM_, this, true);
            row->stopFollowingRecord();
            row->setFocusPolicy(Qt::NoFocus);
            // Tab reaches a row's controls through the list, in the records' order.
            for (auto* control : controls(row)) control->setFocusPolicy(Qt::NoFocus);
        } else {
            return nullptr;
        }
        row->setObjectName(QStringLiteral("databaseRow_") + text(id));
        rows_.emplace(id, row);
    }
    const QRect slot(0, tops_[listed->second], width(), heightOf(record, placedWidth_));
    if (row->geometry() != slot) row->setGeometry(slot);
    if (row->isHidden()) row->show();
    return row;
}

void QMDatabaseRowList::release(QMDatabaseRow* row) {
    if (!row->isHidden()) row->hide();
    row->setObjectName(QString());
    if (spare_.size() < spareRows) {
        spare_.push_back(row);
    } else {
        row->deleteLater();
    }
}

void QMDatabaseRowList::requestFill() {
    if (!making_->isActive()) making_->start();
}

void QMDatabaseRowList::fill(bool make) {
    // A hidden list keeps its rows as they are: it catches up when shown.
    if (filling_ || !isVisible()) return;
    filling_ = true;
    toMake_ = 0;
    const QRect area = areaInView();
    if (records_.empty() || area.isEmpty()) {
        // Nothing in view: every row not busy for its record goes back.
        for (auto at = rows_.begin(); at != rows_.end();) {
            if (at->second->isEngaged()) {
                ++at;
                continue;
            }
            release(at->second);
            at = rows_.erase(at);
        }
        filling_ = false;
        return;
    }
    place();
    // The records whose places meet the area: [first, last).
    const auto first = static_cast<std::size_t>(
        std::max<std::ptrdiff_t>(std::upper_bound(tops_.begin(), tops_.end() - 1, area.top()) - tops_.begin() - 1, 0));
    const auto last = static_cast<std::size_t>(
        std::lower_bound(tops_.begin() + static_cast<std::ptrdiff_t>(first), tops_.end() - 1, area.bottom() + 1) -
        tops_.begin());
    // Rows out of view go back first, so that the rows coming in reuse them
    // as they are (hidden only if no record takes them).
    std::vector<QMDatabaseRow*> leaving;
    for (auto at = rows_.begin(); at != rows_.end();) {
        const auto listed = indexByID_.find(at->first);
        const bool inView = listed != indexByID_.end() && listed->second >= first && listed->second < last;
        if (inView || (listed != indexByID_.end() && at->second->isEngaged())) {
            ++at;
            continue;
        }
        leaving.push_back(at->second);
        at = rows_.erase(at);
    }
    spare_.insert(spare_.end(), leaving.begin(), leaving.end());
    QElapsedTimer turn;
    turn.start();
    bool madeOne = false;
    for (std::size_t i = first; i < last; ++i) {
        const bool mayMake = make && (!madeOne || turn.elapsed() < makingPerTurnMs);
        const bool existed = rows_.contains(records_[i].id.uuidString()) || !spare_.empty();
        if (bind(records_[i], mayMake)) {
            madeOne = madeOne || !existed;
        } else {
            ++toMake_;
        }
    }
    // A row kept for its record out of view stays at its record's place.
    std::vector<std::size_t> keptOutOfView;
    for (const auto& [id, row] : rows_)
        if (auto listed = indexByID_.find(id); listed != indexByID_.end())
            if (listed->second < first || listed->second >= last) keptOutOfView.push_back(listed->second);
    for (const std::size_t index : keptOutOfView) bind(records_[index], false);
    // Rows no record took wait hidden, a few of them.
    std::vector<QMDatabaseRow*> spare = std::move(spare_);
    spare_.clear();
    for (auto* row : spare) release(row);
    filling_ = false;
    if (toMake_ > 0) requestFill();
}

void QMDatabaseRowList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Rows wrap differently at another width: the list asks for the height
    // of its records at the width it has now.
    if (event->size().width() != event->oldSize().width() && isVisible()) {
        place();
        if (tops_.back() != height()) updateGeometry();
    }
    fill();
}

void QMDatabaseRowList::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    fill();
}

void QMDatabaseRowList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchAncestors();
    fill();
}

// The sections above the list change height and move it in the page: its
// place in the view follows each of its ancestors up to the view.
void QMDatabaseRowList::watchAncestors() {
    if (watching_ || !scroll_) return;
    watching_ = true;
    for (QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        ancestor->installEventFilter(this);
        if (ancestor == scroll_->viewport()) break;
    }
}

bool QMDatabaseRowList::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) requestFill();
    return QWidget::eventFilter(watched, event);
}

// ---- Keyboard focus

std::vector<QWidget*> QMDatabaseRowList::controls(QMDatabaseRow* row) {
    std::vector<QWidget*> found;
    for (const char* name : {"linkDatabase", "startStop", "databaseActions"})
        if (auto* control = row->findChild<QWidget*>(QLatin1String(name)))
            if (!control->isHidden() && control->isEnabled()) found.push_back(control);
    return found;
}

bool QMDatabaseRowList::focusRecord(std::size_t index, bool first) {
    if (index >= records_.size()) return false;
    auto* row = showRecord(records_[index].id.uuidString());
    if (!row) return false;
    const auto wanted = controls(row);
    if (wanted.empty()) {
        row->setFocus(first ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    } else {
        (first ? wanted.front() : wanted.back())->setFocus(first ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    }
    if (scroll_) scroll_->ensureWidgetVisible(row, 0, 0);
    return true;
}

void QMDatabaseRowList::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Tab into the list goes to the first record, Backtab to the last; the
    // focus given back for another reason moves nothing.
    if (records_.empty()) return;
    if (event->reason() == Qt::BacktabFocusReason) {
        focusRecord(records_.size() - 1, false);
    } else if (event->reason() == Qt::TabFocusReason) {
        focusRecord(0, true);
    }
}

bool QMDatabaseRowList::leaveList(bool next) {
    QWidget* candidate = this;
    for (int steps = 0; steps < 10000; ++steps) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (!candidate || candidate == this) break;
        if (isAncestorOf(candidate) || candidate->window() != window()) continue;
        if ((candidate->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && candidate->isVisible() &&
            candidate->isEnabled()) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return QWidget::focusNextPrevChild(next);
}

bool QMDatabaseRowList::focusNextPrevChild(bool next) {
    // The window's focus widget: the application's is none while the window
    // is inactive.
    QWidget* focus = window()->focusWidget();
    QMDatabaseRow* row = nullptr;
    for (QWidget* widget = focus; widget && widget != this; widget = widget->parentWidget())
        if (widget->parentWidget() == this) row = qobject_cast<QMDatabaseRow*>(widget);
    if (!row || !indexByID_.contains(row->database().id.uuidString())) return QWidget::focusNextPrevChild(next);
    const auto inRow = controls(row);
    const auto at = std::find(inRow.begin(), inRow.end(), focus);
    if (at != inRow.end()) {
        if (next && at + 1 != inRow.end()) {
            (*(at + 1))->setFocus(Qt::TabFocusReason);
            return true;
        }
        if (!next && at != inRow.begin()) {
            (*(at - 1))->setFocus(Qt::BacktabFocusReason);
            return true;
        }
    } else if (focus != row && (focus->isHidden() || !focus->isEnabled()) && !inRow.empty()) {
        // The focused control is going (hidden or disabled, as the start
        // button while the database starts): the focus stays in its row, on
        // the control beside it.
        const auto order = [](QWidget* widget) {
            const QString name = widget->objectName();
            return name == QLatin1String("linkDatabase") ? 0 : name == QLatin1String("startStop") ? 1 : 2;
        };
        const int gone = order(focus);
        QWidget* target = next ? inRow.back() : inRow.front();
        if (next) {
            for (auto* control : inRow)
                if (order(control) > gone) {
                    target = control;
                    break;
                }
        } else {
            for (auto* control : inRow)
                if (order(control) < gone) target = control;
        }
        target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    const std::size_t index = indexByID_.at(row->database().id.uuidString());
    if (next && index + 1 < records_.size()) return focusRecord(index + 1, true);
    if (!next && index > 0) return focusRecord(index - 1, false);
    return leaveList(next);
}
