/*
 * Shows one notice out of a list and lets the user page through the list, act on a notice or
 * dismiss it. The state is the list and an index: setNotices replaces the list, the pager and the
 * dismiss button move the index, and rebuild() then discards the row's widgets and makes new ones
 * from current(). The click handlers ask current() again instead of holding the notice they were
 * built for, because setNotices may store a new list without building the row again. paintEvent
 * takes the background from the same current notice.
 */
#include "Views/Notices/QMNoticeBar.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Views/Common/QMSweepProgressLabel.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

namespace {
const QColor ember(194, 65, 12);
const QColor emberTint(253, 235, 228);
const QColor emberTintDark(58, 29, 18);
const QColor orange(255, 149, 0);

QFont callout(const QFont& base, bool medium) {
    QFont f = base;
    // A base of 10 points gives 9.5. A font sized in pixels reports -1 and gets 10 points instead.
    f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.95 : 10);
    if (medium) f.setWeight(QFont::Medium);
    return f;
}

QFont caption(const QFont& base, bool semibold = false) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : 9);
    if (semibold) f.setWeight(QFont::DemiBold);
    return f;
}

QColor secondary(const QPalette& palette) {
    auto c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    return c;
}

// A one-line label that cuts its text at the tail with "…" as it narrows.
class TailElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {60, QLabel::minimumSizeHint().height()}; }

protected:
    // Draws the text itself instead of leaving it to QLabel, so text() keeps the full string and
    // the cut follows the width at each paint. The colour comes from the palette's WindowText
    // role, which is where rebuild() sets it.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

// Keeps the list's order, so two lists with the same ids in a different order compare as
// different.
std::vector<std::string> ids(const std::vector<QMNotice>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.id);
    return out;
}
}  // namespace

QMNoticeBar::QMNoticeBar(QWidget* parent) : QWidget(parent) {
    setObjectName("noticeBar");
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(14, 8, 14, 9);  // one more at the bottom for the divider
    row_->setSpacing(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setVisible(false);
}

// An index outside the list falls back to the first notice, so index 5 in a list of two shows
// notice one. The result is a copy, which stays valid when the list is replaced.
std::optional<QMNotice> QMNoticeBar::current() const {
    if (notices_.empty()) return std::nullopt;
    if (index_ >= 0 && index_ < static_cast<int>(notices_.size())) return notices_[index_];
    return notices_.front();
}

void QMNoticeBar::setNotices(std::vector<QMNotice> notices) {
    // Has to be worked out before the new list is moved into notices_ below.
    bool idsChanged = ids(notices) != ids(notices_);
    // The window hands the list over on every change of what the notices
    // read, mostly unchanged: the bar is built again only when what it shows
    // changed (its buttons act on the notice they show when clicked).
    const bool sameFace = !idsChanged && notices == notices_ &&
                          std::equal(notices.begin(), notices.end(), notices_.begin(), [](const QMNotice& a, const QMNotice& b) {
                              // Equal ids mean equal lengths, so std::equal cannot run past the
                              // end of notices_. The check that both or neither have an action
                              // comes first, because b.action is dereferenced after it.
                              return a.systemImage == b.systemImage && a.action.has_value() == b.action.has_value() &&
                                     (!a.action || a.action->label == b.action->label);
                          });
    // Stored even when the face is the same, so that the next click runs the action from the
    // newest list.
    notices_ = std::move(notices);
    // With the same ids the user stays on the page: a changed text on page 2 of 3 leaves page 2
    // open, while an added or removed notice leads back to page 1.
    if (idsChanged) index_ = 0;
    if (!sameFace) rebuild();
}

// Takes the index as given. The callers in this class keep it within the list, and current()
// covers the rest.
void QMNoticeBar::setIndex(int index) {
    index_ = index;
    rebuild();
}

// The action is read again after its callback has run, so the reference must outlive whatever the
// callback does to the list. The click handler meets this by passing an action out of its own
// copy.
void QMNoticeBar::perform(const QMNotice::Action& action) {
    if (action.perform) action.perform();
    switch (action.opens) {
        case QMNotice::Action::Opens::settings:
            if (openSettings) openSettings();
            break;
        case QMNotice::Action::Opens::whatsNew:
            if (openWhatsNew) openWhatsNew();
            break;
        case QMNotice::Action::Opens::nothing:
        case QMNotice::Action::Opens::mainWindow: break;  // the bar is in the main window already
    }
}

QString QMNoticeBar::dismissHelp(QMNotice::Level level) {
    switch (level) {
        case QMNotice::Level::attention:
            return QString::fromUtf8("Dismiss until you next open Quillmere. It'll come back while the problem does.");
        case QMNotice::Level::informational: return QString::fromUtf8("Dismiss \u2014 you won't be shown this again.");
        case QMNotice::Level::blocking: return {};
    }
    return {};
}

// QMNotice decides which tint a level has; this turns the tint into a colour. Of the three, the
// secondary one depends on the palette.
QColor QMNoticeBar::tint(QMNotice::Level level, const QPalette& palette) {
    switch (QMNotice::tint(level)) {
        case QMNotice::Tint::orange: return orange;
        case QMNotice::Tint::ember: return ember;
        case QMNotice::Tint::secondary: break;
    }
    return secondary(palette);
}

QColor QMNoticeBar::background(QMNotice::Level level, bool dark, const QPalette& palette) {
    switch (level) {
        case QMNotice::Level::informational: {
            auto c = palette.color(QPalette::WindowText);
            // Gives an alpha of 0.108 on a dark palette and 0.06 on a light one.
            c.setAlphaF(dark ? 0.18 * 0.6 : 0.1 * 0.6);
            return c;
        }
        case QMNotice::Level::attention: {
            auto c = orange;
            c.setAlphaF(dark ? 0.28 : 0.18);
            return c;
        }
        case QMNotice::Level::blocking: return dark ? emberTintDark : emberTint;
    }
    return Qt::transparent;
}

// Lightness runs from 0 to 255, so the split lies in the middle.
bool QMNoticeBar::isDark() const { return palette().color(QPalette::Window).lightness() < 128; }

void QMNoticeBar::rebuild() {
    // takeAt hands over the layout item but not the widget inside it, so the two are disposed of
    // separately. Spacers and stretches have no widget and are just deleted.
    while (auto* item = row_->takeAt(0)) {
        // The pressed button may be among them: detach now, delete later.
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    auto n = current();
    // An empty list ends here, with the row cleared and the bar hidden.
    setVisible(n.has_value());
    if (!n) return;

    const auto base = font();
    // A notice with progress shows the sweep's label in place of both the icon and the title.
    if (n->progress) {
        auto* progress = new QMSweepProgressLabel(n->progress->verb, n->progress->sweep, n->progress->startedAt, this);
        progress->setTextFont(callout(base, true));
        progress->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        row_->addWidget(progress);
    } else {
        auto* icon = new QLabel(this);
        icon->setObjectName("noticeIcon");
        icon->setPixmap(qm::symbols::pixmap(QString::fromStdString(n->systemImage), tint(n->level, palette()), 16,
                                            devicePixelRatioF()));
        auto* title = new QLabel(QString::fromStdString(n->title), this);
        title->setObjectName("noticeTitle");
        title->setTextFormat(Qt::PlainText);
        title->setFont(callout(base, true));
        row_->addWidget(icon);
        row_->addWidget(title);
    }
    if (n->message) {
        auto* message = new TailElidedLabel(this);
        message->setObjectName("noticeMessage");
        message->setTextFormat(Qt::PlainText);
        message->setFont(caption(base));
        auto pal = message->palette();
        pal.setColor(QPalette::WindowText, secondary(palette()));
        message->setPalette(pal);
        auto full = QString::fromStdString(*n->message);
        // The label may show a shortened text, so the tooltip carries the whole message.
        message->setToolTip(qm::outside::rich(full));
        message->setText(full);
        // With its width hint ignored and a stretch of 1, a long message takes the space left over
        // instead of widening the bar.
        message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row_->addWidget(message, 1);
    }
    row_->addSpacing(8);
    // Without a message nothing else stretches, so this pushes the buttons to the right edge.
    if (!n->message) row_->addStretch(1);

    if (n->action) {
        auto* button = new QPushButton(QString::fromStdString(n->action->label), this);
        button->setObjectName("noticeAction");
        button->setFont(caption(base, n->level != QMNotice::Level::informational));
        // An informational notice keeps the style's normal button. The other levels get a filled
        // one, orange for attention and ember otherwise, which darkens while pressed.
        if (n->level != QMNotice::Level::informational) {
            auto color = n->level == QMNotice::Level::attention ? orange : ember;
            button->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; border-radius: 5px;"
                                          " padding: 3px 10px; } QPushButton:pressed { background: %2; }")
                                      .arg(color.name(), color.darker(120).name()));
        }
        connect(button, &QPushButton::clicked, this, [this] {
            // The local copy keeps the action alive if its callback replaces the list or rebuilds
            // the row.
            if (auto shown = current(); shown && shown->action) perform(*shown->action);
        });
        row_->addWidget(button);
    }

    auto plainButton = [&](const QString& name, const QString& symbol) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setAutoRaise(true);
        b->setIcon(QIcon(qm::symbols::pixmap(symbol, secondary(palette()), 12, devicePixelRatioF())));
        b->setIconSize(QSize(12, 12));
        b->setFont(caption(base, true));
        return b;
    };

    const int count = static_cast<int>(notices_.size());
    if (count >= 2) {
        auto* pager = new QWidget(this);
        pager->setObjectName("noticePager");
        auto* pagerRow = new QHBoxLayout(pager);
        pagerRow->setContentsMargins(0, 0, 0, 0);
        pagerRow->setSpacing(2);
        // Uses the same fallback as current(), so the page number matches the notice on show:
        // index 1 of 3 reads "2 of 3", and an index out of range reads "1 of 3".
        const int shown = (index_ >= 0 && index_ < count) ? index_ : 0;
        auto* previous = plainButton("noticePrevious", "chevron.left");
        previous->setAccessibleName(QStringLiteral("Previous Notice"));
        previous->setEnabled(shown > 0);
        connect(previous, &QToolButton::clicked, this, [this] { setIndex(std::max(index_ - 1, 0)); });
        auto* page = new QLabel(QString("%1 of %2").arg(shown + 1).arg(count), pager);
        page->setObjectName("noticePage");
        auto digits = caption(base, true);
        digits.setStyleHint(QFont::Monospace);
        digits.setFamilies({"DejaVu Sans Mono", "monospace"});
        page->setFont(digits);
        page->setAlignment(Qt::AlignCenter);
        // Texts narrower than 44 pixels take the same room, so the arrows stay in place from page
        // to page.
        page->setMinimumWidth(44);
        auto pal = page->palette();
        pal.setColor(QPalette::WindowText, secondary(palette()));
        page->setPalette(pal);
        auto* next = plainButton("noticeNext", "chevron.right");
        next->setAccessibleName(QStringLiteral("Next Notice"));
        next->setEnabled(shown < count - 1);
        // The captured count stays right for as long as the button exists: a list of another
        // length has other ids, and setNotices then builds a new pager.
        connect(next, &QToolButton::clicked, this, [this, count] { setIndex(std::min(index_ + 1, count - 1)); });
        pagerRow->addWidget(previous);
        pagerRow->addWidget(page);
        pagerRow->addWidget(next);
        previous->setParent(pager);
        next->setParent(pager);
        row_->addWidget(pager);
    }

    if (n->isDismissible()) {
        auto* dismiss = plainButton("noticeDismiss", "xmark");
        dismiss->setToolTip(dismissHelp(n->level));
        dismiss->setAccessibleName(QStringLiteral("Dismiss"));
        // The owner is told first and gets a copy of the notice. The bar itself removes nothing
        // from the list; it returns to the first page and shows whatever the owner has left there.
        connect(dismiss, &QToolButton::clicked, this, [this] {
            if (auto shown = current(); shown && onDismiss) onDismiss(*shown);
            setIndex(0);
        });
        row_->addWidget(dismiss);
    }
    // The new contents may need another height, which the parent's layout learns from this call.
    // The repaint is for the background, whose colour depends on the notice's level.
    updateGeometry();
    update();
}

QSize QMNoticeBar::sizeHint() const {
    auto hint = QWidget::sizeHint();
    return {std::max(hint.width(), 320), std::max(hint.height(), 36)};
}

void QMNoticeBar::paintEvent(QPaintEvent*) {
    auto n = current();
    if (!n) return;
    QPainter p(this);
    // The window colour goes down first because the informational and attention backgrounds are
    // translucent.
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.fillRect(rect(), background(n->level, isDark(), palette()));
    auto divider = palette().color(QPalette::WindowText);
    divider.setAlphaF(0.15);
    // The divider takes the bottom pixel line, inside the extra pixel of the row's bottom margin.
    p.fillRect(QRect(0, height() - 1, width(), 1), divider);
}

void QMNoticeBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Icons are pixmaps already drawn in the old colours, and some labels hold a palette of their
    // own, so a new palette needs new widgets. rebuild() sets palettes on the children and not on
    // the bar, so it does not set off this event again.
    if (event->type() == QEvent::PaletteChange) rebuild();
}
