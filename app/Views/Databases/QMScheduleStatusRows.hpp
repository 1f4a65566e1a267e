#pragma once

// The state of a background schedule (automatic backups, package update
// checks) as labelled rows: "Last run", "Next run" (or that it runs right now)
// and, while the schedule is on, "Runs in": which process carries it out. The
// caller puts the rows into a form section of its own and supplies the
// schedule's values; the two callbacks are asked again on every redraw, which
// happens every 15 seconds (every second while a started run's timer counts).

#include "Core/QMDate.hpp"

#include <QWidget>

#include <functional>
#include <optional>

class QFormLayout;
class QLabel;
class QProgressBar;
class QTimer;
class QMAppViewModel;
class QMFilledDot;

class QMScheduleStatusRows : public QWidget {
    Q_OBJECT

public:
    QMScheduleStatusRows(QMAppViewModel& appVM, bool isEnabled, bool isRunning, std::optional<QMDate> startedAt,
                         std::function<std::optional<QMDate>()> lastRun, std::function<QMDate()> nextRun,
                         QWidget* parent = nullptr);
    // The same rows added to the caller's form (aligned with its other rows);
    // this widget then only keeps them current and shows nothing itself.
    QMScheduleStatusRows(QMAppViewModel& appVM, QFormLayout* form, std::function<std::optional<QMDate>()> lastRun,
                         std::function<QMDate()> nextRun);

    // The schedule's state in one go (one redraw).
    void setSchedule(bool isEnabled, bool isRunning, std::optional<QMDate> startedAt);
    void setEnabledSchedule(bool value);
    void setRunning(bool value);
    void setStartedAt(std::optional<QMDate> value);
    // The time the rows are drawn for (tests); the system clock by default.
    void setClock(std::function<QMDate()> clock);

    // The value of "Last run".
    QString lastRunText(QMDate now) const;
    // The text of "Next run" at `now` (the dot and progress are beside it).
    QString statusText(QMDate now) const;
    // The text of "Runs in".
    QString runsIn() const;

    // Draws every row again for the current time.
    void refresh();

private:
    void build(QFormLayout* rows);

    QMAppViewModel& appVM_;
    bool isEnabled_;
    bool isRunning_;
    std::optional<QMDate> startedAt_;
    std::function<std::optional<QMDate>()> lastRun_;
    std::function<QMDate()> nextRun_;
    std::function<QMDate()> clock_;

    QFormLayout* rows_ = nullptr;
    QLabel* lastRunLabel_ = nullptr;
    QMFilledDot* dot_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* runsInTitle_ = nullptr;
    QLabel* runsInLabel_ = nullptr;
    QTimer* tick_ = nullptr;
};
