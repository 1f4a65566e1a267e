#pragma once

// The one-line label of a running sweep (bulk package updates, backups,
// build-folder cleaning): a small spinner, the sweep's title and, when the
// sweep's start is known, the elapsed time counting up every second.

#include "Core/QMDate.hpp"
#include "Models/QMSweepProgress.hpp"

#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QTimer;

class QMSweepProgressLabel : public QWidget {
    Q_OBJECT
public:
    QMSweepProgressLabel(std::string verb, std::optional<QMSweepProgress> progress, std::optional<QMDate> startedAt,
                         QWidget* parent = nullptr);

    static std::string title(const std::string& verb, const std::optional<QMSweepProgress>& progress);
    // "m:ss" (or "h:mm:ss") of the time since `startedAt`.
    static QString elapsedText(const QMDate& startedAt, const QMDate& now);

    void setSweep(std::string verb, std::optional<QMSweepProgress> progress, std::optional<QMDate> startedAt);
    QString text() const;
    void setTextFont(const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    std::string verb_;
    std::optional<QMSweepProgress> progress_;
    std::optional<QMDate> startedAt_;
    QWidget* spinner_ = nullptr;
    QLabel* label_ = nullptr;
    QTimer* timer_ = nullptr;
};
