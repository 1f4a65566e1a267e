/*
 * Builds its widgets once, in the constructor, and afterwards only recolours, relabels, shows or
 * hides them. Pressing the button, or showing the row, starts a detached task on the view model;
 * nothing is returned here. The result arrives through three view model signals, and each of them
 * runs refresh(), which derives the whole appearance from the view model's current state. The row
 * keeps no trust state of its own, so refresh() may run at any time and in any order.
 */
#include "Views/Common/QMCATrustRow.hpp"

#include "Platform/QMPkexecRunner.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMFormRows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace style = qm::hostingStyle;

QMCATrustRow::QMCATrustRow(QMAppViewModel& appVM, QWidget* parent) : QWidget(parent), appVM_(&appVM) {
    setObjectName(QStringLiteral("caTrust"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    dot_ = new QMFilledDot(qm::formRows::secondary(this), this);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("caTrustStatus"));
    style::setTextColor(status_, qm::formRows::secondary(this));
    trust_ = new QPushButton(QStringLiteral("Trust\u2026"), this);
    trust_->setObjectName(QStringLiteral("trustCA"));
    style::makeProminent(trust_);
    progress_ = qm::formRows::spinner(this, QStringLiteral("caTrustProgress"));
    line->addWidget(dot_, 0, Qt::AlignVCenter);
    line->addWidget(status_);
    line->addSpacing(2);
    line->addWidget(trust_);
    line->addWidget(progress_, 0, Qt::AlignVCenter);
    line->addStretch(1);
    column->addLayout(line);
    failure_ = style::label(QString(), style::caption(font()), style::orange(), "caTrustFailure", this);
    failure_->setTextFormat(Qt::PlainText);
    failure_->setWordWrap(true);
    column->addWidget(failure_);
    // pkexec asks in the terminal this program was started from when no
    // polkit agent answers: the window says where the prompt is.
    promptHint_ = style::label(QString::fromUtf8(QMPkexecRunner::terminalPromptHint), style::caption(font()),
                               qm::formRows::secondary(this), "caTrustPromptHint", this);
    promptHint_->setTextFormat(Qt::PlainText);
    promptHint_->setWordWrap(true);
    promptHint_->setVisible(false);
    column->addWidget(promptHint_);

    connect(trust_, &QPushButton::clicked, this, [this] {
        // The pointer is a parameter, not a capture: a coroutine copies its parameters into its
        // own frame, while captures would stay in this closure, which is gone once the click
        // handler returns.
        auto work = [](QPointer<QMAppViewModel> appVM) -> qm::async<void> {
            if (appVM) co_await appVM->trustLocalCertificateAuthority();
        };
        QMTask::spawn(work(appVM_)).detach();
    });
    for (auto signal : {&QMAppViewModel::caTrustChanged, &QMAppViewModel::isTrustingCAChanged,
                        &QMAppViewModel::caTrustFailureChanged})
        connect(&appVM, signal, this, &QMCATrustRow::refresh);
    refresh();
}

QString QMCATrustRow::statusText(bool browsers, bool systemWide) {
    // The browsers' answer decides first: (true, false) gives "Trusted by browsers only", while
    // (false, true) still gives "Not trusted".
    if (browsers && systemWide) return QStringLiteral("Trusted");
    if (browsers) return QStringLiteral("Trusted by browsers only");
    return QStringLiteral("Not trusted");
}

void QMCATrustRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events can come repeatedly, so each one starts a new reading, except while a trust
    // attempt is running.
    if (appVM_ && !appVM_->isTrustingCA()) QMTask::spawn(appVM_->refreshCATrust()).detach();
}

void QMCATrustRow::refresh() {
    if (!appVM_) return;
    const auto& vm = *appVM_;
    const bool trusted = vm.isCATrusted();
    dot_->setColor(trusted ? style::green() : vm.caTrustedByBrowsers() ? style::orange() : qm::formRows::secondary(this));
    status_->setText(statusText(vm.caTrustedByBrowsers(), vm.caTrustedSystemWide()));
    trust_->setVisible(!trusted && !vm.isTrustingCA());
    progress_->setVisible(vm.isTrustingCA());
    const auto& failure = vm.caTrustFailure();
    failure_->setText(failure ? QString::fromStdString(*failure) : QString());
    // The reason for an earlier failure stays hidden during a new attempt, when the spinner takes
    // the button's place.
    failure_->setVisible(failure.has_value() && !vm.isTrustingCA());
    promptHint_->setVisible(vm.isTrustingCA() && QMPkexecRunner::asksInTerminal());
}
