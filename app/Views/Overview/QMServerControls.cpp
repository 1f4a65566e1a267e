/*
 * Lays out a fixed set of widgets once and afterwards only shows, hides, enables and relabels
 * them. refresh() reads the server model and the application state into them, on their signals and
 * whenever the project is set; clicks go to QMServerActions, and their effect returns as signals
 * of the model. During a build a ticker calls refreshTimer() once a second, so the clock moves on
 * without a full refresh. Both models are held by guarded pointers, and refresh() does nothing
 * once either is gone.
 */
#include "Views/Overview/QMServerControls.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Common/QMServerStatusText.hpp"
#include "Views/Widgets/QMStatusDot.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "Views/Binding/QMModelBinding.hpp"
#include <QToolButton>

namespace {

namespace style = qm::detailstyle;

// Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
bool isDark(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

}  // namespace

QMServerControls::QMServerControls(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                                   QWidget* parent)
    : QWidget(parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("serverControls"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The status given here only lasts until the refresh() at the end of the constructor.
    dot_ = new QMStatusDot(QMServerStatus::stopped, 8, this);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    // The status quotes the server's error.
    status_ = qm::outside::label(this);
    status_->setObjectName(QStringLiteral("serverStatusText"));
    status_->setWordWrap(true);
    style::setTextColor(status_, style::secondary(palette()));
    // The one item with a stretch: it takes the spare width and keeps the timer, spinner and
    // buttons at the right.
    row->addWidget(status_, 1, Qt::AlignVCenter);
    timer_ = new QLabel(this);
    timer_->setObjectName(QStringLiteral("buildTimer"));
    timer_->setToolTip(QStringLiteral("Time since this build started"));
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fixed-width font keeps the digits from shifting with each tick; it takes the label's own
    // size to match the text around it.
    mono.setPointSizeF(timer_->font().pointSizeF());
    timer_->setFont(mono);
    style::setTextColor(timer_, style::tertiary(palette()));
    row->addWidget(timer_, 0, Qt::AlignVCenter);
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &QMServerControls::refreshTimer);

    spinner_ = style::spinner(this);
    spinner_->setObjectName(QStringLiteral("serverProgress"));
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    open_ = new QToolButton(this);
    open_->setObjectName(QStringLiteral("serverOpen"));
    open_->setText(QStringLiteral("Open"));
    open_->setAutoRaise(true);
    open_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    const auto link = QMBrand::emberText(isDark(this));
    open_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("globe"), link, 14)));
    style::setTextColor(open_, link);
    row->addWidget(open_, 0, Qt::AlignVCenter);
    start_ = new QPushButton(QStringLiteral("Start"), this);
    start_->setObjectName(QStringLiteral("serverStart"));
    style::decorate(start_, QStringLiteral("play.fill"), QMBrand::ember());
    row->addWidget(start_, 0, Qt::AlignVCenter);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_->setObjectName(QStringLiteral("serverStop"));
    style::decorate(stop_, QStringLiteral("stop.fill"), style::destructive());
    row->addWidget(stop_, 0, Qt::AlignVCenter);
    restart_ = new QPushButton(QStringLiteral("Restart"), this);
    restart_->setObjectName(QStringLiteral("serverRestart"));
    style::decorate(restart_, QStringLiteral("arrow.clockwise"), palette().color(QPalette::ButtonText));
    row->addWidget(restart_, 0, Qt::AlignVCenter);

    connect(start_, &QPushButton::clicked, this, &QMServerControls::start);
    connect(stop_, &QPushButton::clicked, this, &QMServerControls::stop);
    connect(restart_, &QPushButton::clicked, this, &QMServerControls::restart);
    connect(open_, &QToolButton::clicked, this, &QMServerControls::openInBrowser);

    follow();
    // These two connections are made here and not in follow(), because rebind() changes the server
    // model but keeps the application model. In follow() they would be doubled with each new
    // server model.
    connect(&appVM, &QMAppViewModel::unreachableProjectIDsChanged, this, &QMServerControls::refresh);
    connect(&appVM, &QMAppViewModel::testRoutingEnabledChanged, this, &QMServerControls::refresh);
    refresh();
}

void QMServerControls::setProject(const QMProject& project) {
    project_ = project;
    refresh();
}

void QMServerControls::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    // Signals are connected again only after a real change of model, otherwise one signal would
    // call refresh() twice. setProject() then refreshes in either case.
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

void QMServerControls::follow() {
    connect(serverVM_, &QMServerViewModel::serverChanged, this, &QMServerControls::refresh);
    connect(serverVM_, &QMServerViewModel::buildProgressChanged, this, &QMServerControls::refresh);
    connect(serverVM_, &QMServerViewModel::buildStartedAtChanged, this, &QMServerControls::refresh);
}

QString QMServerControls::statusLabel() const { return status_->text(); }

QString QMServerControls::elapsed(std::chrono::seconds since) {
    // A start later than the present gives a negative duration, which is shown as 0:00.
    const auto total = std::max<long long>(0, since.count());
    // 3723 seconds give 1 hour, 2 minutes (62 % 60) and 3 seconds, shown as "1:02:03"; 725 seconds
    // give "12:05". The first part is never padded, the later ones have two digits.
    const auto hours = total / 3600, minutes = (total / 60) % 60, seconds = total % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

void QMServerControls::start() { QMServerActions::start(serverVM_, project_); }
void QMServerControls::stop() { QMServerActions::stop(serverVM_); }
void QMServerControls::restart() { QMServerActions::restart(serverVM_, project_); }

std::optional<QUrl> QMServerControls::projectURL() const {
    if (!appVM_) return std::nullopt;
    return QMServerActions::projectURL(project_, appVM_->testRoutingEnabled());
}

void QMServerControls::openInBrowser() {
    // Does nothing when there is no address or when the launcher's function is empty.
    if (auto url = projectURL(); url && launchers.openURL) launchers.openURL(*url);
}

void QMServerControls::refresh() {
    // With a model gone, the widgets keep what they showed last. A running ticker still reaches
    // refreshTimer(), which stops it when the server model is missing.
    if (!appVM_ || !serverVM_) return;
    const auto& server = serverVM_->server();
    const auto status = server.status;
    dot_->setStatus(status);
    // The folder is tested afresh on every redraw while it is listed as unreachable.
    std::optional<QMProjectReachability::Status> unreachable;
    if (appVM_->unreachableProjectIDs().count(project_.id)) unreachable = QMProjectReachability::status(project_.path);
    status_->setText(QMServerStatusText::controls(server, serverVM_->buildProgress(), unreachable));

    // While the server starts or stops, the spinner stands without any button; during a build Stop
    // is beside it.
    spinner_->setVisible(status == QMServerStatus::starting || status == QMServerStatus::stopping ||
                         status == QMServerStatus::building);
    start_->setVisible(status == QMServerStatus::stopped || status == QMServerStatus::error);
    // For a project listed as unreachable the fresh test decides, so Start works again as soon as
    // the folder is back, even while the list still names it.
    start_->setEnabled(!unreachable || unreachable->isReachable());
    stop_->setVisible(status == QMServerStatus::building || status == QMServerStatus::running);
    restart_->setVisible(status == QMServerStatus::running);
    // A running server without a usable address gets no link.
    open_->setVisible(status == QMServerStatus::running && projectURL().has_value());
    open_->setToolTip(qm::outside::rich(QStringLiteral("Open ") +
                                        QString::fromStdString(project_.browserAddress(appVM_->testRoutingEnabled())) +
                                        QStringLiteral(" in your browser")));
    refreshTimer();
}

void QMServerControls::refreshTimer() {
    // Covers a missing model too, so a tick that arrives after the model is destroyed ends the
    // ticker below.
    const bool timing = serverVM_ && serverVM_->status() == QMServerStatus::building && serverVM_->buildStartedAt();
    timer_->setVisible(timing);
    if (!timing) {
        ticker_->stop();
        return;
    }
    // start() on an active timer begins its interval anew. Build progress calls this often, and
    // restarting each time could keep putting off the next tick.
    if (!ticker_->isActive()) ticker_->start();
    timer_->setText(elapsed(std::chrono::duration_cast<std::chrono::seconds>(qm::date::now() - *serverVM_->buildStartedAt())));
}
