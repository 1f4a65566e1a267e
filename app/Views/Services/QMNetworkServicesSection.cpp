/*
 * Shows the state of the DNS server, the HTTP and HTTPS proxies, the `.test` routing and the local
 * CA, with buttons to act on them. The constructor builds the frame and the CA row once; the other
 * rows lie in content_, which rebuild() empties and fills anew from the view model, so their
 * widgets are replaced rather than updated. Change signals of the view model ask for that through
 * rebuild_. Clicks go the other way: a handler starts a view model operation through run() and
 * touches no widget itself, so what the operation changed is seen at the next rebuild.
 */
#include "Views/Services/QMNetworkServicesSection.hpp"

#include "Platform/QMPkexecRunner.hpp"
#include "Models/Services/QMServicesPageRules.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Services/QMServicesStyle.hpp"
#include "Views/Common/QMCATrustRow.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace rules = qm::servicesPage;
namespace ui = qm::servicesStyle;
namespace style = qm::hostingStyle;

namespace {

// fromStdString reads the bytes as UTF-8.
QString text(const std::string& value) { return QString::fromStdString(value); }

// Starts an operation of the application state and lets it run on its own.
void run(qm::async<void> operation) { QMTask::spawn(std::move(operation)).detach(); }

// A stack of rows, 8 points apart.
QVBoxLayout* stack(QWidget* owner) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

// A button at its natural size on the leading side.
QWidget* leading(QWidget* control, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Callers make the control as a child of their block; from here the row owns it, so it goes
    // when the row goes.
    control->setParent(row);
    layout->addWidget(control);
    // The stretch takes the width left over, which would otherwise widen the control or centre it.
    layout->addStretch(1);
    return row;
}

}  // namespace

// Two layouts are nested here: section.content holds what lasts (content_ itself, then the CA row
// and its two labels), content_ holds what rebuild() replaces. Anything that must keep its widget
// between rebuilds belongs in the outer one.
QMNetworkServicesSection::QMNetworkServicesSection(QMAppViewModel& appVM, QWidget* parent)
    : QWidget(parent), appVM_(&appVM) {
    setObjectName(QStringLiteral("networkServicesSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto section = ui::section(QStringLiteral("Network Services"), QStringLiteral("networkServices"), this);
    section.header->addStretch(1);
    layout->addWidget(section.widget);
    content_ = new QVBoxLayout;
    content_->setContentsMargins(0, 0, 0, 0);
    // The inner layout takes the outer one's spacing, so that the rows of both stand evenly apart.
    content_->setSpacing(section.content->spacing());
    section.content->addLayout(content_);
    auto* box = section.content->parentWidget();
    caTrust_ = new QMCATrustRow(appVM, box);
    caRow_ = ui::labelledRow(QStringLiteral("Local CA"), caTrust_, box, {}, QStringLiteral("caTrustRow"));
    section.content->addWidget(caRow_);
    // The failure and hint labels belong to caTrust_ but are placed as lines of their own under
    // the row, not inside it.
    section.content->addWidget(caTrust_->failureLabel());
    section.content->addWidget(caTrust_->promptHintLabel());
    caRow_->setVisible(appVM.caInstalled());
    // The CA row is outside content_, so rebuild() doesn't touch it: its visibility needs this
    // connection of its own. With caRow_ as the context, the connection ends when the row is
    // destroyed.
    connect(&appVM, &QMAppViewModel::caTrustChanged, caRow_, [this] {
        if (appVM_) caRow_->setVisible(appVM_->caInstalled());
    });
    rebuild_ = new ui::Coalesced([this] { rebuild(); }, this);
    // The braced list gives `signal` one type, so each signal named here must have the same
    // signature; one with other parameters needs its own connect. A value newly read in rebuild()
    // needs its change signal here, or the rows keep showing the old value.
    for (auto signal :
         {&QMAppViewModel::dnsRunningChanged, &QMAppViewModel::dnsPortChanged, &QMAppViewModel::proxyRunningChanged,
          &QMAppViewModel::proxyTLSRunningChanged, &QMAppViewModel::proxyHTTPPortChanged,
          &QMAppViewModel::proxyTLSPortChanged, &QMAppViewModel::httpPortStatusChanged,
          &QMAppViewModel::httpsPortStatusChanged, &QMAppViewModel::testRoutingEnabledChanged,
          &QMAppViewModel::isUpdatingTestRoutingChanged, &QMAppViewModel::testRoutingNeedsUpdateChanged,
          &QMAppViewModel::testRoutingPortConflictChanged, &QMAppViewModel::testRoutingExpectedPortChanged,
          &QMAppViewModel::conflictingProcessesChanged, &QMAppViewModel::stoppingPIDChanged,
          &QMAppViewModel::stopProcessMessageChanged})
        connect(&appVM, signal, rebuild_, [this] { rebuild_->request(); });
    // Called directly, so that the rows are there before the first signal comes.
    rebuild();
}

void QMNetworkServicesSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The CA's trust is read again at each showing, but not while a trust operation is under way.
    if (appVM_ && !appVM_->isTrustingCA()) QMTask::spawn(appVM_->refreshCATrust()).detach();
}

void QMNetworkServicesSection::refresh() {
    rebuild_->flush();
}

void QMNetworkServicesSection::rebuild() {
    // Cleared before the view model is tested: with none left, the section keeps no rows whose
    // text and buttons would be out of date.
    ui::clear(content_);
    if (!appVM_) return;
    auto& vm = *appVM_;
    // A nested layout answers with the widget its outermost layout is set on, so this is the
    // section's box, the same parent the CA row has.
    auto* box = content_->parentWidget();

    content_->addWidget(ui::labelledRow(
        QStringLiteral("DNS Server"),
        ui::statusIndicator(ui::toneColor(vm.dnsRunning() ? rules::Tone::green : rules::Tone::secondary, box),
                            text(rules::dnsLabel(vm.dnsRunning(), vm.dnsPort())), QStringLiteral("dnsStatus"), box),
        box));
    // Tone and label are worked out from the same port status and running flag, so the colour and
    // the words agree. The HTTPS row does the same with its own three values.
    content_->addWidget(ui::labelledRow(
        QStringLiteral("HTTP Proxy"),
        ui::statusIndicator(ui::toneColor(rules::portTone(vm.httpPortStatus(), vm.proxyRunning()), box),
                            text(rules::portLabel(vm.httpPortStatus(), vm.proxyRunning(), vm.proxyHTTPPort())),
                            QStringLiteral("httpStatus"), box),
        box));
    content_->addWidget(ui::labelledRow(
        QStringLiteral("HTTPS Proxy"),
        ui::statusIndicator(ui::toneColor(rules::portTone(vm.httpsPortStatus(), vm.proxyTLSRunning()), box),
                            text(rules::portLabel(vm.httpsPortStatus(), vm.proxyTLSRunning(), vm.proxyTLSPort())),
                            QStringLiteral("httpsStatus"), box),
        box));
    content_->addWidget(ui::labelledRow(QStringLiteral(".test Routing"), routingRow(box), box));
    // The window's own services prompt from this process, which pkexec may do
    // in the terminal it was started from: said under the row while it waits.
    if (vm.isUpdatingTestRouting() && !vm.isDaemonMode() && QMPkexecRunner::asksInTerminal()) {
        auto* hint = ui::secondaryLabel(QString::fromUtf8(QMPkexecRunner::terminalPromptHint),
                                        QStringLiteral("routingPromptHint"), box, true);
        hint->setWordWrap(true);
        content_->addWidget(hint);
    }

    // The explanation under the rows.
    {
        auto* row = new QWidget(box);
        row->setObjectName(QStringLiteral("routingExplanation"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* icon = new QLabel(row);
        const QFont caption = style::caption(row->font());
        // Drawn as high as a line of the caption font, at the screen's pixel ratio; with the top
        // alignment below, the icon stays beside the first line when the text wraps.
        icon->setPixmap(qm::symbols::pixmap(QStringLiteral("info.circle"), style::secondary(row),
                                            QFontMetrics(caption).height(), row->devicePixelRatioF()));
        layout->addWidget(icon, 0, Qt::AlignTop);
        auto* label = ui::secondaryLabel(text(rules::routingExplanation(vm.testRoutingEnabled())),
                                         QStringLiteral("routingExplanationText"), row, true);
        label->setWordWrap(true);
        layout->addWidget(label, 1);
        content_->addWidget(row);
    }

    // This block and the out-of-sync one below are tested separately, so both may show at once.
    if (vm.testRoutingNeedsUpdate()) {
        auto* block = new QWidget(box);
        block->setObjectName(QStringLiteral("updateRoutingBlock"));
        auto* layout = stack(block);
        layout->addWidget(ui::warning(
            QStringLiteral("`.test` routing is from an earlier version of Quillmere, or a system update has unhooked "
                           "it, so domains may not reach your projects. Update it to repair it \u2014 after that, "
                           "Quillmere rehooks it by itself when the system updates."),
            true, false, QStringLiteral("updateRoutingWarning"), block));
        // During an update the warning stays and the button goes, so a second update can't be
        // started here; routingRow() shows the progress.
        if (!vm.isUpdatingTestRouting()) {
            auto* button = ui::smallButton(QStringLiteral("Update Routing\u2026"), QStringLiteral("updateRouting"),
                                           block, true);
            connect(button, &QPushButton::clicked, this, [this] {
                if (appVM_) run(appVM_->enableTestRouting());
            });
            layout->addWidget(leading(button, block));
        }
        content_->addWidget(block);
    }

    if (vm.testRoutingPortConflict()) {
        auto* block = new QWidget(box);
        block->setObjectName(QStringLiteral("outOfSyncBlock"));
        auto* layout = stack(block);
        layout->addWidget(ui::warning(text(rules::outOfSyncText(vm.testRoutingExpectedPort(), vm.dnsPort())), true,
                                      false, QStringLiteral("outOfSyncWarning"), block));
        if (vm.isUpdatingTestRouting()) {
            layout->addWidget(leading(ui::smallProgress(QStringLiteral("reenableProgress"), block), block));
        } else {
            auto* button = ui::smallButton(QStringLiteral("Re-enable .test\u2026"), QStringLiteral("reenableRouting"),
                                           block, true);
            connect(button, &QPushButton::clicked, this, [this] {
                // Enabling, updating and re-enabling are one and the same operation of the view
                // model.
                if (appVM_) run(appVM_->enableTestRouting());
            });
            layout->addWidget(leading(button, block));
        }
        content_->addWidget(block);
    }

    // The message decides: without one, conflicting processes are not listed either.
    if (vm.proxyConflictMessage()) content_->addWidget(conflictBlock(box));
}

QWidget* QMNetworkServicesSection::routingRow(QWidget* parent) {
    // Dereferenced without a test, here and in conflictBlock(): rebuild() calls both only after
    // finding appVM_ set.
    auto& vm = *appVM_;
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(ui::statusIndicator(
        ui::toneColor(vm.testRoutingEnabled() ? rules::Tone::green : rules::Tone::secondary, row),
        vm.testRoutingEnabled() ? QStringLiteral("Enabled") : QStringLiteral("Disabled"),
        QStringLiteral("routingStatus"), row));
    // Tested before the enabled state, so that neither button is offered while a change is under
    // way.
    if (vm.isUpdatingTestRouting()) {
        layout->addWidget(ui::smallProgress(QStringLiteral("routingProgress"), row), 0, Qt::AlignVCenter);
    } else if (vm.testRoutingEnabled()) {
        auto* button = ui::smallButton(QStringLiteral("Disable"), QStringLiteral("disableRouting"), row);
        connect(button, &QPushButton::clicked, this, [this] {
            if (appVM_) run(appVM_->disableTestRouting());
        });
        layout->addWidget(button);
    } else {
        auto* button = ui::smallButton(QStringLiteral("Enable\u2026"), QStringLiteral("enableRouting"), row, true);
        connect(button, &QPushButton::clicked, this, [this] {
            if (appVM_) run(appVM_->enableTestRouting());
        });
        layout->addWidget(button);
    }
    return row;
}

QWidget* QMNetworkServicesSection::conflictBlock(QWidget* parent) {
    auto& vm = *appVM_;
    auto* block = new QWidget(parent);
    block->setObjectName(QStringLiteral("proxyConflict"));
    auto* layout = stack(block);
    // Replaces the zero margins stack() has set.
    layout->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(
        ui::warning(text(vm.proxyConflictMessage().value_or("")), false, true, QStringLiteral("proxyConflictMessage"),
                    block));
    for (const auto& process : vm.conflictingProcesses()) {
        // The pid ends the object names of a row's widgets and keeps them apart: pid 4312 gives
        // process_4312, processLabel_4312 and stopProcess_4312.
        const auto pid = QString::number(process.pid);
        auto* row = new QWidget(block);
        row->setObjectName(QStringLiteral("process_") + pid);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(new ui::Dot(style::secondary(row), 5, row), 0, Qt::AlignVCenter);
        auto* name = new QLabel(text(rules::processLabel(process.name, process.pid, process.isRoot)), row);
        name->setObjectName(QStringLiteral("processLabel_") + pid);
        // The process name comes from outside the application; a label left to detect the format
        // could take it for markup.
        name->setTextFormat(Qt::PlainText);
        name->setFont(style::callout(name->font()));
        line->addWidget(name);
        line->addStretch(1);
        // Only the row whose pid is being stopped trades its button for progress; the others keep
        // theirs.
        if (vm.stoppingPID() == process.pid) {
            line->addWidget(ui::smallProgress(QStringLiteral("stoppingProgress_") + pid, row), 0, Qt::AlignVCenter);
        } else {
            auto* stop = ui::smallButton(QStringLiteral("Stop"), QStringLiteral("stopProcess_") + pid, row);
            // `process` is captured by copy: the loop's reference is long gone when the click
            // comes.
            connect(stop, &QPushButton::clicked, this, [this, process] {
                if (appVM_) run(appVM_->stopConflictingProcess(process));
            });
            line->addWidget(stop);
        }
        layout->addWidget(row);
    }
    if (auto message = vm.stopProcessMessage()) {
        auto* label = style::label(text(*message), style::caption(block->font()), style::orange(),
                                   "stopProcessMessage", block);
        layout->addWidget(label);
    }
    // Added whether or not any process is listed, so a conflict with no known process can still be
    // retried.
    auto* retry = ui::smallButton(QStringLiteral("Retry"), QStringLiteral("retryNetwork"), block, true);
    connect(retry, &QPushButton::clicked, this, [this] {
        if (appVM_) run(appVM_->retryNetworkServices());
    });
    layout->addWidget(leading(retry, block));
    return block;
}
