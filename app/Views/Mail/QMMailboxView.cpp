/*
 * Builds the mailbox page and keeps it in step with the mail model, which holds the messages, the
 * search text and the selected id. A click in the list only writes the selected id to that model;
 * its change signal then comes back through followSelection, which marks the row and fetches the
 * message for the detail area. The model's other signals refresh the header, the choice between
 * the empty page and the split, and the search field. Since changes run both ways, each direction
 * has a guard: a text comparison for the search, selecting_ for the list. The split has no layout:
 * layoutSplit places its parts from the stored list width on each resize and drag step.
 */
#include "Views/Mail/QMMailboxView.hpp"

#include "Protocol/QMMailTransfer.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/Mail/QMMailListModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "Views/Mail/QMMailDetailView.hpp"
#include "Views/Mail/QMMailRow.hpp"
#include "Views/Mail/QMMailStyle.hpp"
#include "Views/Widgets/QMStatusDot.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using qm::mailstyle::sized;
using qm::mailstyle::tint;
QColor secondaryColor(const QPalette& palette) { return qm::mailstyle::secondary(palette); }

// A plain QFrame line is drawn in the WindowText colour, so tinting that role to 15% opacity is
// enough to give a faint divider.
QFrame* line(QWidget* parent, Qt::Orientation orientation) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    QColor c = parent->palette().color(QPalette::WindowText);
    c.setAlphaF(0.15f);
    tint(divider, c);
    return divider;
}

// The platform's "content unavailable" page: a large symbol, a title and a
// description, centred.
QWidget* unavailable(QWidget* parent, const QString& name, const QString& symbol, const QString& title,
                     QLabel** description) {
    // The name is also the prefix for the labels: "mailEmpty" gives "mailEmptyTitle" and
    // "mailEmptyDescription". The description starts empty and is handed back through the pointer,
    // which must not be null, so the caller can fill it at once or rewrite it later.
    auto* page = new QWidget(parent);
    page->setObjectName(name);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(48, 24, 48, 24);
    column->setSpacing(8);
    // This stretch and the equal one after the text share the spare height, which keeps the three
    // labels centred vertically.
    column->addStretch(1);
    auto* icon = new QLabel(page);
    icon->setPixmap(qm::symbols::pixmap(symbol, secondaryColor(page->palette()), 40, page->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* heading = new QLabel(title, page);
    heading->setObjectName(name + QStringLiteral("Title"));
    heading->setFont(sized(page->font(), 5, QFont::Bold));
    heading->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(page);
    text->setObjectName(name + QStringLiteral("Description"));
    // Plain text keeps Qt from reading anything in the description as rich text.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    tint(text, secondaryColor(page->palette()));
    column->addWidget(icon);
    column->addWidget(heading);
    column->addWidget(text);
    column->addStretch(1);
    *description = text;
    return page;
}

// The split area: the list, the divider and the message, laid out by the page.
class SplitArea : public QWidget {
public:
    // The callback runs on each resize event and places the list, divider, detail area and handle,
    // so all four must exist before the first such event arrives.
    SplitArea(QWidget* parent, std::function<void()> relayout) : QWidget(parent), relayout_(std::move(relayout)) {}

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        relayout_();
    }

private:
    std::function<void()> relayout_;
};

// The 10-point grip over the divider; dragging it changes the list's width.
class DragHandle : public QWidget {
public:
    // The callback gets the distance from the press point while dragging, and nullopt once on
    // release to mark the end of the drag.
    DragHandle(QWidget* parent, std::function<void(std::optional<double>)> dragged)
        : QWidget(parent), dragged_(std::move(dragged)) {
        setCursor(Qt::SplitHCursor);
        setObjectName(QStringLiteral("mailListDivider"));
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // The position is global because the handle itself moves with the divider during the drag;
        // local coordinates would shift under the pointer.
        start_ = event->globalPosition().x();
        moved_ = false;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!start_) return;
        const double translation = event->globalPosition().x() - *start_;
        // Movement under one point is ignored until the drag has begun, so a plain click stores no
        // width. After that each move counts, even one that returns to the start.
        if (!moved_ && std::abs(translation) < 1) return;
        moved_ = true;
        dragged_(translation);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        start_.reset();
        dragged_(std::nullopt);
    }

private:
    std::function<void(std::optional<double>)> dragged_;
    std::optional<double> start_;
    bool moved_ = false;
};

}  // namespace

// A null mail model is accepted: the page is built with no model connections and shows its empty
// page. The model is held in a QPointer, so later handlers test it again in case it was destroyed
// first.
QMMailboxView::QMMailboxView(QMMailViewModel* mail, QMPreferenceStore& settings, QMMailLinkDecider linkDecider,
                             QWidget* parent)
    : QWidget(parent), mail_(mail), settings_(settings), decider_(std::move(linkDecider)) {
    setObjectName(QStringLiteral("mailPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The header.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("mailHeaderRow"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* titleIcon = new QLabel(header);
    QFont headline = sized(font(), 1, QFont::DemiBold);
    titleIcon->setPixmap(qm::symbols::pixmap(QStringLiteral("envelope"), palette().color(QPalette::WindowText),
                                             QFontMetrics(headline).height(), devicePixelRatioF()));
    auto* title = new QLabel(QStringLiteral("Mail"), header);
    title->setObjectName(QStringLiteral("mailTitle"));
    title->setFont(headline);
    titleRow->addWidget(titleIcon);
    titleRow->addWidget(title);
    row->addLayout(titleRow);

    badge_ = new QWidget(header);
    badge_->setObjectName(QStringLiteral("mailStatusBadge"));
    auto* badgeRow = new QHBoxLayout(badge_);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(5);
    dot_ = new QMStatusDot(QMServerStatus::stopped, 7, badge_);
    badgeText_ = new QLabel(badge_);
    badgeText_->setObjectName(QStringLiteral("mailStatusText"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Two points below the page font, but never under 7: a 10-point font gives 8, an 8-point font
    // gives 7.
    mono.setPointSizeF(qMax(7.0, font().pointSizeF() - 2));
    badgeText_->setFont(mono);
    tint(badgeText_, secondaryColor(palette()));
    badgeRow->addWidget(dot_, 0, Qt::AlignVCenter);
    badgeRow->addWidget(badgeText_);
    row->addWidget(badge_);
    row->addStretch(1);

    search_ = new QLineEdit(header);
    search_->setObjectName(QStringLiteral("mailSearch"));
    search_->setPlaceholderText(QStringLiteral("Search\u2026"));
    search_->setAccessibleName(QStringLiteral("Search mail"));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(90);
    search_->setMaximumWidth(220);
    search_->setFixedWidth(180);
    search_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The comparison ends the round trip: text set from the model arrives here already equal and
    // is not written back.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (mail_ && mail_->searchText() != text.toStdString()) mail_->setSearchText(text.toStdString());
    });
    row->addWidget(search_);
    count_ = new QLabel(header);
    count_->setObjectName(QStringLiteral("mailMessageCount"));
    count_->setFont(sized(font(), -2));
    tint(count_, secondaryColor(palette()));
    count_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(count_);
    clearAll_ = new QPushButton(QStringLiteral("Clear All"), header);
    clearAll_->setObjectName(QStringLiteral("clearAllMail"));
    {
        QPalette p = clearAll_->palette();
        // The Disabled group keeps its own colour, so the button still looks greyed out when the
        // inbox is empty.
        for (auto group : {QPalette::Active, QPalette::Inactive})
            p.setColor(group, QPalette::ButtonText, qm::mailstyle::destructive());
        clearAll_->setPalette(p);
    }
    connect(clearAll_, &QPushButton::clicked, this, [this] {
        if (mail_) mail_->clearAll();
    });
    row->addWidget(clearAll_);
    column->addWidget(header);
    column->addWidget(line(this, Qt::Horizontal));

    // The empty inbox, or the list beside the message.
    pages_ = new QStackedWidget(this);
    empty_ = unavailable(pages_, QStringLiteral("mailEmpty"), QStringLiteral("tray"), QStringLiteral("No Mail"),
                         &emptyDescription_);
    pages_->addWidget(empty_);

    // Only the callback is stored here; the parts that layoutSplit moves are created below, before
    // split_ joins the pages.
    split_ = new SplitArea(pages_, [this] { layoutSplit(); });
    split_->setObjectName(QStringLiteral("mailSplit"));
    model_ = new QMMailListModel(mail, this);
    list_ = new QListView(split_);
    list_->setObjectName(QStringLiteral("mailList"));
    list_->setAccessibleName(QStringLiteral("Messages"));
    list_->setModel(model_);
    list_->setItemDelegate(new QMMailRow(model_, list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    // The view may measure one row and use its size for all, so the delegate must give each row
    // the same height.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QListView::customContextMenuRequested, this, &QMMailboxView::showContextMenu);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // selecting_ is set while selectListedRow changes the selection, so only selections made
        // in the list itself reach the model.
        if (selecting_ || !mail_) return;
        const auto rows = list_->selectionModel()->selectedRows();
        // An emptied selection is not passed on: the model keeps its selected id, and the message
        // stays open beside the list.
        if (rows.isEmpty()) return;
        if (const auto* message = model_->message(rows.front().row())) mail_->setSelectedMessageID(message->id);
    });
    // A reset drops the view's selection, so it is set again from the model's selected id, whose
    // row may have changed.
    connect(model_, &QAbstractItemModel::modelReset, this, &QMMailboxView::selectListedRow);
    divider_ = line(split_, Qt::Vertical);
    detailArea_ = new QStackedWidget(split_);
    detailArea_->setObjectName(QStringLiteral("mailDetailArea"));
    // This description never changes, so a local pointer is enough, unlike emptyDescription_,
    // which refreshHeader rewrites with the port.
    QLabel* noSelectionText = nullptr;
    noSelection_ = unavailable(detailArea_, QStringLiteral("noMessageSelected"), QStringLiteral("envelope.open"),
                               QStringLiteral("No Message Selected"), &noSelectionText);
    noSelectionText->setText(QStringLiteral("Select a message to read it."));
    detailArea_->addWidget(noSelection_);
    loading_ = new QWidget(detailArea_);
    loading_->setObjectName(QStringLiteral("mailLoading"));
    detailArea_->addWidget(loading_);
    handle_ = new DragHandle(split_, [this](std::optional<double> translation) {
        const double available = split_->width();
        if (!translation) {
            dragBaseWidth_.reset();
            return;
        }
        // The base is fixed at the first move, because each move stores a new width while the
        // translation still counts from the press. From 300, moves of 50 and then 60 give 350 and
        // 360; reading the stored width each time would give 410. It starts from the width on
        // screen, which may be smaller than the stored one.
        const double base = dragBaseWidth_.value_or(resolvedListWidth(listWidth(), available));
        dragBaseWidth_ = base;
        dragListWidth(base, *translation, available);
    });
    pages_->addWidget(split_);
    column->addWidget(pages_, 1);

    if (mail) {
        connect(mail, &QMMailViewModel::messagesChanged, this, [this] {
            refreshHeader();
            refreshPages();
            followSelection();
        });
        connect(mail, &QMMailViewModel::isRunningChanged, this, &QMMailboxView::refreshHeader);
        connect(mail, &QMMailViewModel::boundPortChanged, this, &QMMailboxView::refreshHeader);
        connect(mail, &QMMailViewModel::searchTextChanged, this, [this] {
            const auto text = QString::fromStdString(mail_->searchText());
            // Setting the text only when it differs keeps the cursor in place while the user
            // types.
            if (search_->text() != text) search_->setText(text);
        });
        connect(mail, &QMMailViewModel::selectedMessageIDChanged, this, [this] {
            // Selecting a message marks it read.
            if (mail_->selectedMessageID()) mail_->markRead(*mail_->selectedMessageID());
            followSelection();
        });
        // The field is filled after the connections are made; the textChanged it sends finds equal
        // text and stops there.
        search_->setText(QString::fromStdString(mail->searchText()));
    }
    // The signals report only later changes, so the starting state is drawn once by hand.
    refreshHeader();
    refreshPages();
    followSelection();
}

QMMailboxView::~QMMailboxView() = default;

void QMMailboxView::setFileExecutor(qm::Executor executor) {
    // The executor is kept because the message view is created only with the first fetched
    // message; followSelection hands it over then. A view that already exists gets it now.
    files_ = executor;
    if (detail_) detail_->setFileExecutor(std::move(executor));
}

QString QMMailboxView::countText(std::size_t count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" message") : QStringLiteral(" messages"));
}

// A page 700 wide allows 380, one 900 wide stops at 480, and one 500 wide would leave 180, so the
// floor of 220 wins and the message gets less than 320.
double QMMailboxView::listWidthCeiling(double available) { return std::max(220.0, std::min(480.0, available - 320)); }

// The ceiling is never below 220, so the result stays between 220 and 480. Only the shown width is
// cut: a stored 450 shows as 380 in a page 700 wide and as 450 again at 900.
double QMMailboxView::resolvedListWidth(double listWidth, double available) {
    return std::min(listWidthCeiling(available), std::max(listWidth, 220.0));
}

double QMMailboxView::listWidth() const {
    auto stored = settings_.object(listWidthKey);
    // A stored value that is not a number counts as none and gives the default of 300.
    if (stored && stored->is_number()) return stored->get<double>();
    return defaultListWidth;
}

void QMMailboxView::dragListWidth(double base, double translation, double available) {
    const double width = std::min(listWidthCeiling(available), std::max(base + translation, 220.0));
    // The width must be stored before the layout runs, since layoutSplit reads it back from the
    // settings.
    settings_.set(QMPreferenceStore::Value(width), listWidthKey);
    layoutSplit();
}

void QMMailboxView::layoutSplit() {
    const int available = split_->width();
    const int height = split_->height();
    // With 700 available and 300 stored, the list takes 0 to 300, the divider the point at 300,
    // and the message 399 from 301. The handle spans 295 to 305, overlapping both neighbours.
    const int listWidth = static_cast<int>(std::lround(resolvedListWidth(this->listWidth(), available)));
    list_->setGeometry(0, 0, listWidth, height);
    divider_->setGeometry(listWidth, 0, 1, height);
    detailArea_->setGeometry(listWidth + 1, 0, std::max(0, available - listWidth - 1), height);
    handle_->setGeometry(listWidth - 5, 0, 10, height);
    // The handle must lie above the list and the detail area, or they would take the mouse over
    // its outer points.
    handle_->raise();
}

void QMMailboxView::refreshHeader() {
    if (!mail_) return;
    const auto port = QString::number(mail_->boundPort());
    if (mail_->isRunning()) {
        dot_->setStatus(QMServerStatus::running);
        badgeText_->setText(QStringLiteral("SMTP :") + port);
        badge_->setToolTip(QStringLiteral("Catching mail on localhost:") + port);
    } else {
        dot_->setStatus(QMServerStatus::stopped);
        badgeText_->setText(QStringLiteral("off"));
        badge_->setToolTip(QStringLiteral("The SMTP catcher isn't running."));
    }
    count_->setText(countText(mail_->messages().size()));
    clearAll_->setEnabled(!mail_->messages().empty());
    // The empty page names the port as well, so a port change has to pass through here even while
    // that page is hidden.
    emptyDescription_->setText(QStringLiteral("Mail sent to localhost:") + port +
                               QStringLiteral(" appears here. Point your project at MAIL_HOST=localhost and MAIL_PORT=") +
                               port + QStringLiteral("."));
}

void QMMailboxView::refreshPages() {
    const bool empty = !mail_ || mail_->messages().empty();
    pages_->setCurrentWidget(empty ? empty_ : split_);
}

void QMMailboxView::selectListedRow() {
    if (!mail_) return;
    // Selecting a row fires selectionChanged synchronously, so the flag must cover the whole
    // change and be cleared on the way out.
    selecting_ = true;
    const auto id = mail_->selectedMessageID();
    // The selected message may have no row in the list; the list then shows no selection, but the
    // model's id is left alone.
    const auto row = id ? model_->row(*id) : std::nullopt;
    if (row) {
        const auto index = model_->index(*row);
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        list_->scrollTo(index);
    } else {
        list_->selectionModel()->clearSelection();
    }
    selecting_ = false;
}

// Runs after each change of messages or selection, often with the same message still selected, so
// it must be cheap to repeat.
void QMMailboxView::followSelection() {
    selectListedRow();
    if (!mail_) return;
    const auto selected = mail_->selectedMessage();
    if (!selected) {
        // Forgetting the id makes a fetch still under way drop its result, and lets the same
        // message be loaded again when it is next selected.
        shownID_.reset();
        detailArea_->setCurrentWidget(noSelection_);
        return;
    }
    if (shownID_ == selected->id) return;
    // The id is recorded before the fetch starts, so a repeated call during the fetch returns
    // above instead of starting a second one.
    shownID_ = selected->id;
    // A message already on show stays up until the next one is ready, which avoids a flash of the
    // blank loading page between messages.
    if (!detail_ || detailArea_->currentWidget() != detail_) detailArea_->setCurrentWidget(loading_);
    // The inbox lists summaries: the message view shows the message whole.
    // The fetch runs to its end (a selection that moved on drops its result),
    // and it lets go of the page if the page goes first.
    auto fetch = [](QPointer<QMMailboxView> view, QPointer<QMMailViewModel> mail,
                    QMMailMessage summary) -> qm::async<void> {
        if (!mail) co_return;
        auto fetching = mail->message(summary.id);
        auto whole = co_await std::move(fetching);
        // Both may have changed during the wait. If A is clicked and then B, shownID_ is B when A
        // arrives, and A is dropped.
        if (!view || view->shownID_ != summary.id) co_return;
        // When the fetch yields nothing, the summary from the list is shown in its place.
        QMMailMessage shown = whole ? std::move(*whole) : std::move(summary);
        // The summary for deleting is taken here, before shown is moved into the view below.
        auto remove = [mail, listed = qm::mail::summary(shown)] {
            if (mail) mail->deleteMessage(listed);
        };
        if (!view->detail_) {
            view->detail_ = new QMMailDetailView(std::move(shown), remove, view->decider_, view->detailArea_);
            if (view->files_) view->detail_->setFileExecutor(*view->files_);
            view->detailArea_->addWidget(view->detail_);
        } else {
            view->detail_->setMessage(std::move(shown), remove);
        }
        view->detailArea_->setCurrentWidget(view->detail_);
    };
    // The lambda captures nothing because it is gone when this method returns, while the coroutine
    // goes on; its parameters live in the coroutine's own frame.
    QMTask::spawn(fetch(QPointer<QMMailboxView>(this), mail_, *selected)).detach();
}

QMenu* QMMailboxView::contextMenu(int row) {
    const auto* message = model_->message(row);
    // A row outside the list has no message and gives no menu, so callers must expect null.
    if (!message) return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("mailRowMenu"));
    // The menu deletes itself on closing, so a caller must not keep the pointer past that.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto* remove = menu->addAction(QStringLiteral("Delete"));
    remove->setObjectName(QStringLiteral("deleteMail"));
    // The message is copied, since the list can reset while the menu is open and leave the pointer
    // or the row number stale.
    connect(remove, &QAction::triggered, this, [this, listed = *message] {
        if (mail_) mail_->deleteMessage(listed);
    });
    return menu;
}

void QMMailboxView::showContextMenu(const QPoint& position) {
    const auto index = list_->indexAt(position);
    if (!index.isValid()) return;
    // The position is in the viewport's coordinates, so the viewport must map it. popup returns at
    // once, and the action runs later through its signal.
    if (auto* menu = contextMenu(index.row())) menu->popup(list_->viewport()->mapToGlobal(position));
}
