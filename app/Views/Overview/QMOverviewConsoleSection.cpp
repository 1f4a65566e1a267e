#include "Views/Overview/QMOverviewConsoleSection.hpp"

#include "ViewModels/QMServerViewModel.hpp"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>

// A plain console until the section lands: the run's newest lines, following
// new ones.
QMOverviewConsoleSection::QMOverviewConsoleSection(const QMProject& project, QMAppViewModel&,
                                                   QMServerViewModel& serverVM, QMOverviewState&, QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* console = new QPlainTextEdit(this);
    console->setObjectName(QStringLiteral("consoleLines"));
    console->setReadOnly(true);
    console->setMaximumBlockCount(5000);
    console->setMinimumHeight(160);
    console->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const auto& lines = serverVM.consoleLines();
    const auto shown = std::min<std::size_t>(lines.size(), 5000);
    QStringList recent;
    for (auto it = lines.end() - static_cast<std::ptrdiff_t>(shown); it != lines.end(); ++it)
        recent << QString::fromStdString(*it);
    if (!recent.isEmpty()) console->setPlainText(recent.join(QLatin1Char('\n')));
    connect(&serverVM, &QMServerViewModel::consoleLineAppended, console, &QPlainTextEdit::appendPlainText);
    connect(&serverVM, &QMServerViewModel::consoleCleared, console, &QPlainTextEdit::clear);
    layout->addWidget(console);
}

void QMOverviewConsoleSection::setProject(const QMProject& project) { project_ = project; }

QMRebuildOnSaveRow::QMRebuildOnSaveRow(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                       QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Rebuild on save will be here."), this));
}

void QMRebuildOnSaveRow::setProject(const QMProject& project) { project_ = project; }
