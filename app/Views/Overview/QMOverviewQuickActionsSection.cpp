/*
 * Builds a row of launcher buttons and, beneath it, a progress block, a success line and a failure
 * label, made once in the constructor and afterwards only shown, hidden or refilled. refresh()
 * turns the server model's state into what is visible; it runs on the model's signals, on a
 * one-second timer while an update runs, and when the project changes. Clicks go the other way,
 * through the launcher callbacks or into a detached task that calls the model's updatePackages.
 * Both models are held by guarded pointers, so the click handlers and refresh() do nothing once a
 * model they need is destroyed.
 */
#include "Views/Overview/QMOverviewQuickActionsSection.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Async/QMTask.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Common/QMServerStatusText.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

namespace style = qm::detailstyle;

// Works on a copy, so the caller's font stays as it is until the result is set. It expects a font
// sized in points, as pointSizeF() is -1 for one sized in pixels; 10 pt at 0.85 gives 8.5 pt.
QFont scaled(QFont font, qreal factor) {
    font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

// A label that elides its text in the middle to the width it is given.
class MiddleElidedLabel : public QLabel {
public:
    explicit MiddleElidedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    // The whole text is kept apart because text() holds only the elided form, and a later widening
    // has to bring the rest back.
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(qm::outside::rich(text));
        elide();
    }
    const QString& fullText() const { return full_; }
    // QLabel's own hint would hold the row open at the width of its text; 20 pixels lets the
    // layout squeeze the label so that eliding takes effect.
    QSize minimumSizeHint() const override { return {20, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // The floor of 20 matches minimumSizeHint() and covers a width() smaller than that.
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(20, width()))); }
    QString full_;
};

}  // namespace

QMOverviewQuickActionsSection::QMOverviewQuickActionsSection(const QMProject& project, QMAppViewModel& appVM,
                                                             QMServerViewModel& serverVM, QMOverviewState&,
                                                             QWidget* parent)
    : QGroupBox(QStringLiteral("Quick Actions"), parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("quickActionsSection"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(6);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    column->addLayout(row);
    // The order here becomes the order of actions_, which the connections below and refresh()
    // index by number: 0 is the browser button, 4 the package update. Moving an entry means
    // changing those indices too.
    const struct {
        const char* title;
        const char* symbol;
    } table[] = {{"Open in Browser", "safari"},
                 {"Open in Editor", "curlybraces"},
                 {"Open in Terminal", "terminal"},
                 {"Show in Files", "folder"},
                 {"Update Packages", "arrow.triangle.2.circlepath"}};
    for (const auto& entry : table) row->addWidget(addAction(QString::fromUtf8(entry.title), QString::fromLatin1(entry.symbol)), 1);

    connect(actions_[0], &QToolButton::clicked, this, &QMOverviewQuickActionsSection::openInBrowser);
    // The launcher and project_ are read at the click, not now, so replacing `launchers` or the
    // project later needs no new connection. An empty launcher makes the click do nothing.
    connect(actions_[1], &QToolButton::clicked, this, [this] {
        if (launchers.openEditor) launchers.openEditor(project_.path);
    });
    connect(actions_[2], &QToolButton::clicked, this, [this] {
        if (launchers.openTerminal) launchers.openTerminal(project_.path);
    });
    connect(actions_[3], &QToolButton::clicked, this, [this] {
        if (launchers.showFolder) launchers.showFolder(project_.path);
    });
    connect(actions_[4], &QToolButton::clicked, this, &QMOverviewQuickActionsSection::updatePackages);

    // The progress of a running update.
    progress_ = new QWidget(this);
    progress_->setObjectName(QStringLiteral("packageUpdateProgress"));
    auto* block = new QVBoxLayout(progress_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(style::spinner(progress_), 0, Qt::AlignVCenter);
    auto* status = new MiddleElidedLabel(progress_);
    status->setObjectName(QStringLiteral("packageUpdateStatus"));
    status->setFont(scaled(status->font(), 0.85));
    style::setTextColor(status, style::secondary(palette()));
    // Stored as a plain QLabel, but refresh() casts it back with static_cast, so it has to stay a
    // MiddleElidedLabel.
    progressStatus_ = status;
    line->addWidget(status, 1);
    progressElapsed_ = new QLabel(progress_);
    progressElapsed_->setObjectName(QStringLiteral("packageUpdateElapsed"));
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    progressElapsed_->setFont(mono);
    style::setTextColor(progressElapsed_, style::tertiary(palette()));
    line->addWidget(progressElapsed_);
    line->addSpacing(8);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), progress_);
    cancel->setObjectName(QStringLiteral("packageUpdateCancel"));
    cancel->setFlat(true);
    cancel->setFont(scaled(cancel->font(), 0.85));
    // Lightness runs from 0 to 255; a window colour below 128 counts as dark.
    style::setTextColor(cancel, QMBrand::emberText(palette().color(QPalette::Window).lightness() < 128));
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (serverVM_) serverVM_->cancelPackageUpdate();
    });
    line->addWidget(cancel);
    block->addLayout(line);
    progressNote_ = new QLabel(QString::fromUtf8(slowNote), progress_);
    progressNote_->setObjectName(QStringLiteral("packageUpdateNote"));
    progressNote_->setFont(scaled(progressNote_->font(), 0.8));
    style::setTextColor(progressNote_, style::tertiary(palette()));
    block->addWidget(progressNote_);
    column->addWidget(progress_);
    // Elapsed time moves on without any signal from the model, so the timer reruns refresh(),
    // which also starts and stops it.
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &QMOverviewQuickActionsSection::refresh);

    // The outcome of the last update.
    success_ = new QWidget(this);
    success_->setObjectName(QStringLiteral("packageUpdateSuccess"));
    auto* successRow = new QHBoxLayout(success_);
    successRow->setContentsMargins(0, 0, 0, 0);
    successRow->setSpacing(6);
    auto* check = new QLabel(success_);
    check->setPixmap(qm::symbols::pixmap(QStringLiteral("checkmark.circle.fill"), QColor(52, 199, 89), 12));
    successRow->addWidget(check);
    successText_ = qm::outside::label(success_);
    successText_->setFont(scaled(successText_->font(), 0.85));
    style::setTextColor(successText_, style::secondary(palette()));
    successRow->addWidget(successText_, 1);
    column->addWidget(success_);
    failure_ = qm::outside::label(this);
    failure_->setObjectName(QStringLiteral("packageUpdateError"));
    failure_->setWordWrap(true);
    failure_->setFont(scaled(failure_->font(), 0.85));
    style::setTextColor(failure_, QColor(220, 38, 38));
    column->addWidget(failure_);

    // These come last because refresh() uses the widgets and buttons created above.
    follow();
    refresh();
}

// Adds the button to actions_ but leaves its place in the layout to the caller. The symbol's name
// is kept as a property so that refresh() can draw the icon again in another tint.
QToolButton* QMOverviewQuickActionsSection::addAction(const QString& title, const QString& symbol) {
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("quickAction"));
    button->setText(title);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->setIcon(QIcon(qm::symbols::pixmap(symbol, palette().color(QPalette::ButtonText), 22)));
    button->setIconSize(QSize(22, 22));
    button->setFont(scaled(button->font(), 0.8));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    button->setProperty("symbol", symbol);
    actions_.push_back(button);
    return button;
}

// Matches the visible title exactly and gives null when no button has it.
QToolButton* QMOverviewQuickActionsSection::action(const QString& title) const {
    for (auto* button : actions_)
        if (button->text() == title) return button;
    return nullptr;
}

void QMOverviewQuickActionsSection::setProject(const QMProject& project) {
    project_ = project;
    refresh();
}

void QMOverviewQuickActionsSection::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    // follow() adds connections without looking for existing ones, so it runs only when the helper
    // returns true; a second run on the same model would call refresh() twice for each signal.
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

void QMOverviewQuickActionsSection::follow() {
    connect(serverVM_, &QMServerViewModel::serverChanged, this, &QMOverviewQuickActionsSection::refresh);
    connect(serverVM_, &QMServerViewModel::isUpdatingPackagesChanged, this, &QMOverviewQuickActionsSection::refresh);
    connect(serverVM_, &QMServerViewModel::packageStateChanged, this, &QMOverviewQuickActionsSection::refresh);
}

long long QMOverviewQuickActionsSection::elapsedSeconds(const QMDate& start, const QMDate& at) {
    // The cast cuts off the fraction, so 59.9 seconds count as 59; a start 5 seconds after `at`
    // gives 0.
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
}

void QMOverviewQuickActionsSection::openInBrowser() {
    // The status is tested here as well as in refresh(), which only disables the button. A project
    // without a URL opens nothing.
    if (!appVM_ || !serverVM_ || serverVM_->status() != QMServerStatus::running || !launchers.openURL) return;
    if (auto url = QMServerActions::projectURL(project_, appVM_->testRoutingEnabled())) launchers.openURL(*url);
}

void QMOverviewQuickActionsSection::updatePackages() {
    if (!serverVM_ || serverVM_->isUpdatingPackages()) return;
    // The lambda captures nothing on purpose: a coroutine keeps its parameters in its own frame,
    // while captures would live in `work`, which is gone when this function returns. The QPointer
    // lets the task skip a model destroyed before it starts.
    auto work = [](QPointer<QMServerViewModel> model, QMProject project, QPointer<QMAppViewModel> app) -> qm::async<void> {
        if (model) co_await model->updatePackages(project, app.data());
    };
    // The detached task is not tied to the section; progress and outcome come back through the
    // model's signals.
    QMTask::spawn(work(serverVM_, project_, appVM_)).detach();
}

void QMOverviewQuickActionsSection::refresh() {
    if (!serverVM_) return;
    const bool running = serverVM_->status() == QMServerStatus::running;
    const bool updating = serverVM_->isUpdatingPackages();
    // The icon is a pixmap of one tint, so each change of state draws it again, at 40% opacity
    // when disabled.
    auto dim = [](QToolButton* button, bool disabled) {
        button->setEnabled(!disabled);
        auto tint = button->palette().color(QPalette::ButtonText);
        tint.setAlphaF(disabled ? 0.4 : 1.0);
        button->setIcon(QIcon(qm::symbols::pixmap(button->property("symbol").toString(), tint, 22)));
    };
    dim(actions_[0], !running);
    dim(actions_[4], updating);

    progress_->setVisible(updating);
    if (updating) {
        // With no recorded start, the current time stands in and the counter stays at 0s.
        const auto start = serverVM_->packageUpdateStartedAt().value_or(now());
        const auto seconds = elapsedSeconds(start, now());
        const auto& line = serverVM_->packageUpdateStatus();
        static_cast<MiddleElidedLabel*>(progressStatus_)
            ->setFullText(line ? QString::fromStdString(*line) : QStringLiteral("Updating packages\u2026"));
        progressElapsed_->setText(QStringLiteral("%1s").arg(seconds));
        progressNote_->setVisible(seconds >= 60);
        // Calling start() on a running timer restarts its interval, so frequent status signals
        // would keep putting off the next tick.
        if (!ticker_->isActive()) ticker_->start();
    } else {
        ticker_->stop();
    }
    // The outcomes are read whether or not an update is running; an old one stays visible until
    // the model clears it.
    const auto& success = serverVM_->packageUpdateSuccess();
    success_->setVisible(success.has_value());
    successText_->setText(success ? QString::fromStdString(*success) : QString());
    const auto& error = serverVM_->packageUpdateError();
    failure_->setVisible(error.has_value());
    if (error) {
        // At most three lines.
        failure_->setText(QString::fromStdString(*error));
        // With a line spacing of 16 pixels the limit is 50; text beyond it is cut off.
        failure_->setMaximumHeight(failure_->fontMetrics().lineSpacing() * 3 + 2);
    }
}
