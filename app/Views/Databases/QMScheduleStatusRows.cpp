/*
 * Builds the form rows that describe a background schedule and keeps their texts, colours and
 * visibility current. Both constructors end in build, which creates the widgets and the timer and
 * then draws for the first time. From there the setters, the timer and two signals of the app's
 * view model all lead to refresh, which derives everything shown from the stored flags, the
 * callbacks and the clock. The flags are set by the caller, while the dates are asked for anew.
 */
#include "Views/Databases/QMScheduleStatusRows.hpp"

#include "Models/Text/QMDateTexts.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Common/QMSweepProgressLabel.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

// build draws at once, so the callbacks are already called before this constructor returns and
// must be usable by then.
QMScheduleStatusRows::QMScheduleStatusRows(QMAppViewModel& appVM, bool isEnabled, bool isRunning,
                                           std::optional<QMDate> startedAt,
                                           std::function<std::optional<QMDate>()> lastRun,
                                           std::function<QMDate()> nextRun, QWidget* parent)
    : QWidget(parent), appVM_(appVM), isEnabled_(isEnabled), isRunning_(isRunning), startedAt_(startedAt),
      lastRun_(std::move(lastRun)), nextRun_(std::move(nextRun)), clock_([] { return qm::date::now(); }) {
    auto* rows = new QFormLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    build(rows);
}

// The schedule counts as off until setSchedule or the single setters say otherwise. As a child of
// the form's parent, this object is deleted together with it.
QMScheduleStatusRows::QMScheduleStatusRows(QMAppViewModel& appVM, QFormLayout* form,
                                           std::function<std::optional<QMDate>()> lastRun,
                                           std::function<QMDate()> nextRun)
    : QWidget(form->parentWidget()), appVM_(appVM), isEnabled_(false), isRunning_(false),
      lastRun_(std::move(lastRun)), nextRun_(std::move(nextRun)), clock_([] { return qm::date::now(); }) {
    // The widget is in no layout here, so if visible it would lie over the caller's form.
    hide();
    build(form);
}

void QMScheduleStatusRows::build(QFormLayout* rows) {
    setObjectName(QStringLiteral("scheduleStatusRows"));
    rows_ = rows;
    // With the first constructor the form's parent is this widget, with the second it is the
    // caller's; a form not yet set on a widget has none, and then this widget owns the labels.
    QWidget* owner = rows->parentWidget() ? rows->parentWidget() : this;
    const QColor secondary = qm::formRows::secondary(owner);

    lastRunLabel_ = new QLabel(owner);
    lastRunLabel_->setObjectName(QStringLiteral("lastRun"));
    qm::formRows::setTextColor(lastRunLabel_, secondary);
    rows_->addRow(QStringLiteral("Last run"), lastRunLabel_);

    auto* next = new QWidget(owner);
    next->setObjectName(QStringLiteral("nextRun"));
    auto* nextRow = new QHBoxLayout(next);
    nextRow->setContentsMargins(0, 0, 0, 0);
    nextRow->setSpacing(6);
    progress_ = qm::formRows::spinner(next, QStringLiteral("nextRunProgress"));
    progress_->setFixedSize(24, 6);
    dot_ = new QMFilledDot(secondary, next);
    dot_->setObjectName(QStringLiteral("nextRunDot"));
    status_ = new QLabel(next);
    status_->setObjectName(QStringLiteral("nextRunText"));
    qm::formRows::setTextColor(status_, secondary);
    // The progress bar and the dot share the place before the text; refresh shows exactly one of
    // them.
    nextRow->addWidget(progress_, 0, Qt::AlignVCenter);
    nextRow->addWidget(dot_, 0, Qt::AlignVCenter);
    nextRow->addWidget(status_);
    nextRow->addStretch(1);
    rows_->addRow(QStringLiteral("Next run"), next);

    // The title is a label of its own, kept in a member, so that refresh can hide it together with
    // its value.
    runsInTitle_ = new QLabel(QStringLiteral("Runs in"), owner);
    runsInLabel_ = new QLabel(owner);
    runsInLabel_->setObjectName(QStringLiteral("runsIn"));
    runsInLabel_->setWordWrap(true);
    qm::formRows::setTextColor(runsInLabel_, secondary);
    rows_->addRow(runsInTitle_, runsInLabel_);

    tick_ = new QTimer(this);
    connect(tick_, &QTimer::timeout, this, &QMScheduleStatusRows::refresh);
    // The answer of runsIn depends on the app's state, so a change is drawn at once instead of at
    // the next tick.
    connect(&appVM_, &QMAppViewModel::ownsConfigurationChanged, this, &QMScheduleStatusRows::refresh);
    connect(&appVM_, &QMAppViewModel::daemonChanged, this, &QMScheduleStatusRows::refresh);
    // This has to come last: refresh uses all the widgets above and starts the timer, which has no
    // interval until then.
    refresh();
}

void QMScheduleStatusRows::setSchedule(bool isEnabled, bool isRunning, std::optional<QMDate> startedAt) {
    isEnabled_ = isEnabled;
    isRunning_ = isRunning;
    startedAt_ = startedAt;
    refresh();
}

void QMScheduleStatusRows::setEnabledSchedule(bool value) {
    isEnabled_ = value;
    refresh();
}

void QMScheduleStatusRows::setRunning(bool value) {
    isRunning_ = value;
    refresh();
}

void QMScheduleStatusRows::setStartedAt(std::optional<QMDate> value) {
    startedAt_ = value;
    refresh();
}

// The clock must be callable, since refresh calls it without the check that the two date callbacks
// get.
void QMScheduleStatusRows::setClock(std::function<QMDate()> clock) {
    clock_ = std::move(clock);
    refresh();
}

QString QMScheduleStatusRows::lastRunText(QMDate now) const {
    // A missing callback and one that returns no date both read as "Never".
    const auto last = lastRun_ ? lastRun_() : std::nullopt;
    if (!last) return QStringLiteral("Never");
    return qm::dateTexts::relative(*last, now);
}

QString QMScheduleStatusRows::statusText(QMDate now) const {
    // A running flag counts only while the schedule is on; with the schedule off the text is "Off"
    // even if the flag is set.
    if (isEnabled_ && isRunning_) {
        if (!startedAt_) return QStringLiteral("Running now");
        return QStringLiteral("Running now \u00b7 ") + QMSweepProgressLabel::elapsedText(*startedAt_, now);
    }
    if (!isEnabled_) return QStringLiteral("Off");
    // Without a callback the run counts as due now. The bound is inclusive: a run due at 12:00
    // reads as due at 12:00 exactly, and as a relative time at 11:59.
    const QMDate due = nextRun_ ? nextRun_() : now;
    if (due <= now) return QStringLiteral("Due \u2014 starts within 5 minutes");
    return qm::dateTexts::relative(due, now);
}

QString QMScheduleStatusRows::runsIn() const {
    // Daemon mode is asked first, so it decides the text even if this process also owns the
    // configuration.
    if (appVM_.isDaemonMode()) return QStringLiteral("The background daemon \u2014 continues with Quillmere closed");
    if (appVM_.ownsConfiguration()) return QStringLiteral("Quillmere \u2014 runs while the app is open, menubar included");
    return QStringLiteral("Another running copy of Quillmere, which manages services");
}

void QMScheduleStatusRows::refresh() {
    // The clock is read once, so that texts, dot and tooltips of one redraw agree on the time.
    const QMDate now = clock_();
    // The callback is asked here for the tooltip and again in lastRunText for the text, so it
    // should be cheap and free of side effects.
    const auto last = lastRun_ ? lastRun_() : std::nullopt;
    lastRunLabel_->setText(lastRunText(now));
    lastRunLabel_->setToolTip(last ? qm::dateTexts::dateAndTime(*last) : QString());

    const bool running = isEnabled_ && isRunning_;
    progress_->setVisible(running);
    dot_->setVisible(!running);
    status_->setText(statusText(now));
    // Cleared first, or the date of an earlier redraw would stay on a schedule that is now
    // running, off or due.
    status_->setToolTip(QString());
    if (!running) {
        if (!isEnabled_) {
            dot_->setColor(qm::formRows::secondary(this));
        } else {
            const QMDate due = nextRun_ ? nextRun_() : now;
            // The same comparison as in statusText, so orange goes with the "Due" text and green
            // with a time still ahead.
            dot_->setColor(due <= now ? qm::formRows::orange() : qm::formRows::green());
            if (due > now) status_->setToolTip(qm::dateTexts::dateAndTime(due));
        }
    }
    runsInLabel_->setText(runsIn());
    runsInTitle_->setVisible(isEnabled_);
    runsInLabel_->setVisible(isEnabled_);

    // The counting timer of a started run shows seconds; everything else minutes.
    const int interval = running && startedAt_ ? 1000 : 15000;
    // Starting a timer begins its countdown anew, so it is started only when inactive or when the
    // interval changes, as from 15000 to 1000 once a run with a start time begins. Other redraws
    // leave the current countdown alone.
    if (tick_->interval() != interval || !tick_->isActive()) tick_->start(interval);
}
