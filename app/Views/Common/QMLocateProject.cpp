/*
 * Lets the user pick a project's folder in a Qt file dialog and passes the choice to the view
 * model. run() builds the panel, adds the explanation to its grid and returns at once; selecting a
 * folder later starts relocate() through QMStateAction, with relocationAlert() as the reporter of
 * a failure. Since panel, task and alert can outlive the caller, they work on copies of the
 * project and on guarded pointers.
 */
#include "Views/Common/QMLocateProject.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Services/Async/QMTask.hpp"
#include "Services/Support/QMProjectsFolder.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Binding/QMStateAction.hpp"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>

QString QMLocateProject::title(const QMProject& project) { return "Locate " + QString::fromStdString(project.name); }

QString QMLocateProject::message(const QMProject& project) {
    return "Choose " + QString::fromStdString(project.name) +
           "'s folder (the one with Package.swift). Its settings, domain and databases stay as they are.";
}

// For a recorded path /home/dev/shop this tries /home/dev, so the panel opens where the project
// used to be. The error_code overload makes an unreadable or missing parent count as "not a
// directory" instead of throwing.
std::filesystem::path QMLocateProject::startingFolder(const QMProject& project,
                                                      const std::filesystem::path& defaultFolder) {
    std::error_code error;
    auto parent = project.path.parent_path();
    if (!parent.empty() && std::filesystem::is_directory(parent, error)) return parent;
    return defaultFolder.empty() ? QMProjectsFolder::url() : defaultFolder;
}

namespace {

// Puts `text` above the panel's own rows, across its whole width.
void addMessage(QFileDialog* panel, const QString& text) {
    auto* grid = qobject_cast<QGridLayout*>(panel->layout());
    auto* label = new QLabel(text, panel);
    label->setObjectName(QStringLiteral("locateMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!grid) return;
    struct Placed {
        QLayoutItem* item;
        int row, column, rows, columns;
    };
    std::vector<Placed> placed;
    // Taking item 0 moves the others down, so index 0 is the next item until the grid is empty.
    // The position has to be read before takeAt(), which makes the grid forget it.
    while (grid->count() > 0) {
        Placed p{nullptr, 0, 0, 0, 0};
        grid->getItemPosition(0, &p.row, &p.column, &p.rows, &p.columns);
        p.item = grid->takeAt(0);
        placed.push_back(p);
    }
    int columns = 1;
    // The width is the furthest column reached: an item in column 1 spanning 2 columns gives 3,
    // and the label then spans all 3.
    for (const auto& p : placed) columns = std::max(columns, p.column + p.columns);
    grid->addWidget(label, 0, 0, 1, columns);
    // Every item returns one row lower with its column and spans unchanged, leaving row 0 to the
    // label. addItem() also gives the grid back the ownership that takeAt() had handed over.
    for (const auto& p : placed) grid->addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
}

}  // namespace

// Everything is taken by value because the coroutine can still be running after the panel has
// deleted itself. An exception from the awaited work skips `completion`.
static qm::async<void> relocate(QPointer<QMAppViewModel> appVM, QMProject project, std::filesystem::path url,
                                std::function<void()> completion) {
    if (!appVM) co_return;
    auto work = appVM->relocateProject(project, url);
    co_await std::move(work);
    if (completion) completion();
}

// A failed relocation, in an alert over `parent`.
static QMStateAction::Report relocationAlert(const QMProject& project, QPointer<QWidget> parent) {
    return [name = QString::fromStdString(project.name), parent](const std::string& message) {
        const QString title = "Couldn't locate " + name;
        auto* alert = new QMessageBox(QMessageBox::Warning, title, qm::outside::rich(title), QMessageBox::Ok, parent);
        alert->setInformativeText(qm::outside::rich(message));
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->open();
    };
}

QFileDialog* QMLocateProject::run(const QMProject& project, QMAppViewModel& appVM, std::function<void()> completion,
                                  const std::filesystem::path& defaultFolder, QWidget* parent) {
    auto* panel = new QFileDialog(parent, title(project),
                                  QString::fromStdString(startingFolder(project, defaultFolder).string()));
    panel->setObjectName("locateProjectPanel");
    // Qt's own panel, so that the explanation shows inside it.
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setOption(QFileDialog::ReadOnly, true);  // no folder creation
    panel->setLabelText(QFileDialog::Accept, "Locate");
    // Relies on the non-native option set above: the message is placed in the dialog's own widget
    // layout, which a native panel does not offer.
    addMessage(panel, message(project));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QMAppViewModel> weak(&appVM);
    QPointer<QWidget> owner(parent);
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [weak, project, completion, owner](const QString& file) {
        if (file.isEmpty() || !weak) return;
        QMStateAction::spawn(relocationAlert(project, owner), relocate(weak, project, file.toStdString(), completion));
    });
    panel->open();
    return panel;
}
