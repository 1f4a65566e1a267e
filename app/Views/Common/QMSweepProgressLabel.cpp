/*
 * Shows a sweep's title with an optional elapsed time next to a self-animating spinner. setSweep
 * stores the three values the text is made from and runs a one-second timer only while a start
 * time is known. The timer, a resize and a font change all end in refresh, which composes the text
 * again and shortens it to the label's current width.
 */
#include "Views/Common/QMSweepProgressLabel.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/Notices/QMSweepTitle.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

namespace {
// A small indeterminate spinner: twelve spokes, the bright one turning.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setFixedSize(14, 14);
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % 12;
            update();
        });
        // Twelve steps of 80 ms make one turn in just under a second (960 ms).
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        auto color = palette().color(QPalette::WindowText);
        for (int i = 0; i < 12; ++i) {
            // The spoke at step_ is fully opaque. One lying d places behind it gets 0.25 + 0.75 *
            // (12 - d) / 16, so about 0.77 for d = 1 and 0.30 for d = 11, which makes the fading
            // tail. Adding 12 keeps the remainders from going negative.
            color.setAlphaF(0.25 + 0.75 * (((i - step_ + 12) % 12) == 0 ? 1.0 : (12 - ((step_ - i + 12) % 12)) / 16.0));
            p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -3.0), QPointF(0, -6.0));
            // Turning the painter rather than computing end points: twelve turns of 30 degrees
            // close the circle.
            p.rotate(30);
        }
    }

private:
    int step_ = 0;
};
}  // namespace

QMSweepProgressLabel::QMSweepProgressLabel(std::string verb, std::optional<QMSweepProgress> progress,
                                           std::optional<QMDate> startedAt, QWidget* parent)
    : QWidget(parent) {
    setObjectName("sweepProgressLabel");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    spinner_ = new Spinner(this);
    label_ = new QLabel(this);
    label_->setObjectName("sweepProgressTitle");
    label_->setTextFormat(Qt::PlainText);
    label_->setMinimumWidth(40);
    row->addWidget(spinner_);
    row->addWidget(label_, 1);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &QMSweepProgressLabel::refresh);
    // Last, because it uses both label_ and timer_.
    setSweep(std::move(verb), std::move(progress), std::move(startedAt));
}

std::string QMSweepProgressLabel::title(const std::string& verb, const std::optional<QMSweepProgress>& progress) {
    return qm::sweepTitle(verb, progress);
}

QString QMSweepProgressLabel::elapsedText(const QMDate& startedAt, const QMDate& now) {
    // A start later than `now`, as after a clock change, counts as zero. 125 seconds give "2:05",
    // 3725 give "1:02:05".
    auto seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - startedAt).count());
    auto h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    if (h > 0) return QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'));
    return QString("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

void QMSweepProgressLabel::setSweep(std::string verb, std::optional<QMSweepProgress> progress,
                                    std::optional<QMDate> startedAt) {
    verb_ = std::move(verb);
    progress_ = std::move(progress);
    startedAt_ = std::move(startedAt);
    if (startedAt_)
        timer_->start(1000);
    else
        timer_->stop();
    refresh();
}

QString QMSweepProgressLabel::text() const {
    auto text = QString::fromStdString(title(verb_, progress_));
    if (startedAt_) text += " " + elapsedText(*startedAt_, qm::date::now());
    return text;
}

void QMSweepProgressLabel::setTextFont(const QFont& font) {
    label_->setFont(font);
    refresh();
}

void QMSweepProgressLabel::refresh() {
    auto full = text();
    // The tooltip keeps the full text, since the label may show it shortened.
    setToolTip(qm::outside::rich(full));
    label_->setText(label_->fontMetrics().elidedText(full, Qt::ElideMiddle, qMax(label_->width(), 40)));
    // Asks for the text's full width, but for no more than 260 pixels: a 180 pixel text asks for
    // 180, a 400 pixel one for 260, so a long title can't push its neighbours away.
    label_->setMinimumWidth(qMin(label_->fontMetrics().horizontalAdvance(full), 260));
}

void QMSweepProgressLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The shortened text depends on the width, so it has to be worked out again.
    refresh();
}

void QMSweepProgressLabel::paintEvent(QPaintEvent* event) { QWidget::paintEvent(event); }
