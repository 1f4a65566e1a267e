/*
 * Builds a project's status bar once and then brings it up to date through refresh(), where the
 * watched signals, setProject() and rebind() all end. The constructor creates the fixed widgets,
 * connects the signals and runs the first refresh itself. Only the pills are created anew later,
 * and only when their list differs from the one kept in shownPills_. The button handlers read
 * project_ and serverVM_ at the moment of the click, so rebind() redirects them without touching
 * their connections.
 */
#include "Views/ProjectDetail/QMStatusBar.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Binding/QMModelBinding.hpp"
#include "Views/Common/QMServerStatusText.hpp"
#include "Views/Widgets/QMStatusDot.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

namespace {

namespace style = qm::detailstyle;

// Lightness runs from 0 to 255, so 128 splits the range in half. The widget's own window colour
// decides, not a system-wide setting.
bool isDark(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

QFont smaller(QFont font, qreal factor) {
    font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

// A small circle, green when the service runs.
class PillDot : public QWidget {
public:
    PillDot(bool running, QWidget* parent) : QWidget(parent), running_(running) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        auto color = running_ ? QColor(52, 199, 89) : style::secondary(palette());
        // Replaces the colour's own alpha with 0.24, so a stopped service shows as a faint dot
        // next to the solid green of a running one.
        if (!running_) color.setAlphaF(0.4 * 0.6);
        painter.setBrush(color);
        painter.drawEllipse(rect());
    }

private:
    bool running_;
};

}  // namespace

QMStatusBar::QMStatusBar(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QWidget* parent)
    : QWidget(parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("statusBar"));
    setFixedHeight(28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    // The state given here is a placeholder until the refresh() at the end of the constructor sets
    // the real one.
    dot_ = new QMStatusDot(QMServerStatus::stopped, 8, this);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    status_ = qm::outside::label(this);
    status_->setObjectName(QStringLiteral("statusBarText"));
    status_->setFont(smaller(status_->font(), 0.95));
    style::setTextColor(status_, style::secondary(palette()));
    // This width is also the limit refresh() shortens the text to, so changing it here changes
    // both.
    status_->setMaximumWidth(360);
    row->addWidget(status_, 0, Qt::AlignVCenter);

    spinner_ = style::spinner(this);
    spinner_->setObjectName(QStringLiteral("statusBarProgress"));
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    start_ = new QPushButton(QStringLiteral("Start"), this);
    start_->setObjectName(QStringLiteral("statusBarStart"));
    start_->setFlat(true);
    style::decorate(start_, QStringLiteral("play.fill"), QMBrand::ember());
    row->addWidget(start_, 0, Qt::AlignVCenter);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_->setObjectName(QStringLiteral("statusBarStop"));
    stop_->setFlat(true);
    style::decorate(stop_, QStringLiteral("stop.fill"), style::destructive());
    row->addWidget(stop_, 0, Qt::AlignVCenter);

    open_ = new QToolButton(this);
    open_->setObjectName(QStringLiteral("statusBarOpen"));
    open_->setAutoRaise(true);
    open_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    open_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("safari"), style::secondary(palette()), 14)));
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(open_->font().pointSizeF() * 0.95);
    open_->setFont(mono);
    row->addWidget(open_, 0, Qt::AlignVCenter);
    // The stretch takes up the spare width, which keeps the controls on the left and pushes the
    // pills to the right edge.
    row->addStretch(1);
    row->addSpacing(12);
    // Stays empty here; refresh() fills it and later empties it again.
    pills_ = new QHBoxLayout;
    pills_->setSpacing(10);
    row->addLayout(pills_);

    connect(start_, &QPushButton::clicked, this, [this] { QMServerActions::start(serverVM_, project_); });
    connect(stop_, &QPushButton::clicked, this, [this] { QMServerActions::stop(serverVM_); });
    connect(open_, &QToolButton::clicked, this, &QMStatusBar::openProject);

    follow();
    // The list holds member pointers of one type, so a signal with a different signature needs a
    // connect call of its own.
    for (auto signal : {&QMAppViewModel::unreachableProjectIDsChanged, &QMAppViewModel::dnsRunningChanged,
                        &QMAppViewModel::proxyRunningChanged, &QMAppViewModel::databasesChanged,
                        &QMAppViewModel::testRoutingEnabledChanged})
        connect(&appVM, signal, this, &QMStatusBar::refresh);
    // Signals only tell of later changes, so the state that already holds has to be read once
    // here.
    refresh();
}

void QMStatusBar::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    // The server model comes first because setProject() refreshes from serverVM_. follow() makes
    // plain connections, and running it twice for the same model would refresh twice per signal,
    // so it depends on the helper's answer.
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

void QMStatusBar::follow() {
    connect(serverVM_, &QMServerViewModel::serverChanged, this, &QMStatusBar::refresh);
    connect(serverVM_, &QMServerViewModel::buildProgressChanged, this, &QMStatusBar::refresh);
}

void QMStatusBar::setProject(const QMProject& project) {
    project_ = project;
    refresh();
}

// SSL comes last, and the order is fixed because refresh() compares whole lists, position by
// position. DNS, Proxy and SSL are there for each project, the other two only when found: a
// project with a database but no Redis gets four pills.
std::vector<QMStatusBar::Pill> QMStatusBar::pills(const QMProject& project, const QMAppViewModel& appVM) {
    std::vector<Pill> list;
    list.push_back({QStringLiteral("DNS"), QStringLiteral("network"), appVM.dnsRunning()});
    list.push_back({QStringLiteral("Proxy"), QStringLiteral("arrow.triangle.branch"), appVM.proxyRunning()});
    // The engine's name is converted from its data and length, so it needs no terminating zero.
    if (auto database = appVM.database(project))
        list.push_back({QString::fromUtf8(qm::displayName(database->type).data(),
                                          static_cast<int>(qm::displayName(database->type).size())),
                        QStringLiteral("cylinder"), database->status == QMDatabaseStatus::running});
    if (auto redis = appVM.redis(project))
        list.push_back({QStringLiteral("Redis"), QStringLiteral("bolt.horizontal"), redis->status == QMDatabaseStatus::running});
    // Here "running" reflects a setting: the project has a domain and SSL is switched on for it. A
    // project without a domain shows it as stopped.
    list.push_back({QStringLiteral("SSL"), QStringLiteral("lock.shield"), project.domain && project.domain->sslEnabled});
    return list;
}

// Returns the text as displayed, which may end in an ellipsis; the full wording is in the tool
// tip.
QString QMStatusBar::statusText() const { return status_->text(); }

void QMStatusBar::openProject() {
    // Does nothing when the application state is gone or no launcher is set. A project that yields
    // no URL is passed over in the same quiet way.
    if (!appVM_ || !launchers.openURL) return;
    if (auto url = QMServerActions::projectURL(project_, appVM_->testRoutingEnabled())) launchers.openURL(*url);
}

void QMStatusBar::refresh() {
    // Both are QPointers and turn null when their object is destroyed, so a late call leaves the
    // bar as it was.
    if (!appVM_ || !serverVM_) return;
    const auto& server = serverVM_->server();
    const auto status = server.status;
    dot_->setStatus(status);
    const auto folder = appVM_->reachability(project_);
    const auto label = QMServerStatusText::bar(server, serverVM_->buildProgress(), folder);
    // Text wider than the label's 360 pixel maximum is cut at the right, while the tool tip below
    // keeps all of it.
    status_->setText(status_->fontMetrics().elidedText(label, Qt::ElideRight, status_->maximumWidth()));
    status_->setToolTip(qm::outside::rich(label));
    const bool busy = status == QMServerStatus::starting || status == QMServerStatus::building ||
                      status == QMServerStatus::stopping;
    spinner_->setVisible(busy);
    // Start shows when stopped or after an error, Stop only while running. In the three busy
    // states neither shows and the spinner takes their place, so a second request can't be clicked
    // in the middle of a change.
    start_->setVisible(status == QMServerStatus::stopped || status == QMServerStatus::error);
    // A project whose folder can't be reached keeps the button in view but disabled.
    start_->setEnabled(folder.isReachable());
    stop_->setVisible(status == QMServerStatus::running);
    const auto address = QString::fromStdString(project_.browserAddress(appVM_->testRoutingEnabled()));
    open_->setText(qm::outside::menuText(address));
    open_->setToolTip(qm::outside::rich(QStringLiteral("Open ") + address + QStringLiteral(" in your browser")));
    open_->setEnabled(status == QMServerStatus::running);

    auto list = pills(project_, *appVM_);
    // Signals that leave the pills unchanged end here, which spares deleting and creating widgets
    // on each build progress step. Anything that must update on every refresh belongs above this
    // line.
    if (list == shownPills_ && pills_->count() > 0) return;
    shownPills_ = list;
    // takeAt() hands over the layout item but not its widget, which still belongs to the bar. Both
    // are deleted, the widget first because it is reached through the item.
    while (auto* item = pills_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto emberText = QMBrand::emberText(isDark(this));
    for (const auto& pill : list) {
        // The icon, the name and the dot are children of this box, so deleting the box on the next
        // rebuild removes the whole pill.
        auto* box = new QWidget(this);
        box->setObjectName(QStringLiteral("pill-") + pill.name);
        box->setToolTip(qm::outside::rich(pill.name + QStringLiteral(": ") +
                                          (pill.running ? QStringLiteral("running") : QStringLiteral("stopped"))));
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        auto* icon = new QLabel(box);
        icon->setPixmap(qm::symbols::pixmap(pill.symbol, pill.running ? emberText : style::secondary(palette()), 11));
        layout->addWidget(icon, 0, Qt::AlignVCenter);
        auto* name = qm::outside::label(pill.name, box);
        name->setFont(smaller(name->font(), 0.85));
        style::setTextColor(name, style::secondary(palette()));
        layout->addWidget(name, 0, Qt::AlignVCenter);
        layout->addWidget(new PillDot(pill.running, box), 0, Qt::AlignVCenter);
        pills_->addWidget(box);
    }
}

void QMStatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    auto bar = palette().color(QPalette::Window);
    // The strip is set off slightly from the window in either theme: 15% brighter when dark, a
    // little darker when light. A light window value of 240 becomes about 233.
    painter.fillRect(rect(), isDark(this) ? bar.lighter(115) : bar.darker(103));
    painter.setPen(palette().color(QPalette::Mid));
    // A one-pixel line on the top edge separates the bar from the content above it.
    painter.drawLine(rect().topLeft(), rect().topRight());
}
