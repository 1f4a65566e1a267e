/*
 * Builds the confirmation for removing projects and carries it out. The static functions turn the
 * projects and their linked stores into titles and detail lines, with separate wording for one and
 * for several. The constructor lays these out, with a project list for two or more and a drop
 * option only when there is a store to drop. The confirm button runs remove, which reads the check
 * boxes, asks the view model to remove each project in turn and closes the sheet.
 */
#include "Views/Sidebar/QMRemoveProjectSheet.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Binding/QMStateAction.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Prefers the database's own name inside the engine; when that is unset or empty, the entry's
// general name is shown instead.
QString shownName(const QMDatabase& database) {
    return text(database.databaseName && !database.databaseName->empty() ? *database.databaseName : database.name);
}

// The brand mark at text size.
class Mark : public QWidget {
public:
    explicit Mark(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The theme is judged from the palette at each paint: a window colour with lightness below
        // 128 counts as dark, so the mark follows a theme change at the next repaint.
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        QMBrand::drawMark(painter, rect(), QMBrand::emberText(dark), std::nullopt, QMBrand::MarkVariant::menuBar);
    }
};

// A toggle with a second, smaller line under its title.
QCheckBox* toggle(QVBoxLayout* into, const QString& title, const QString& detail, bool elideMiddle, int width,
                  const QString& name, QWidget* parent) {
    // The title may name a database, whose "&" would mark a shortcut.
    auto* box = new QCheckBox(qm::outside::menuText(title), parent);
    box->setObjectName(name);
    auto* line = QMSheet::caption(detail, QColor(), parent);
    line->setObjectName(name + QStringLiteral("Detail"));
    line->setContentsMargins(24, 0, 0, 0);
    // The left margin of 24 indents the detail under the title and takes room from the text: a
    // width of 420 leaves 396.
    const int room = width - 24;
    if (elideMiddle) {
        // Eliding in the middle keeps both ends of a long path readable. The shortened text is
        // fixed here, so the tooltip carries the whole of it.
        line->setToolTip(qm::outside::rich(detail));
        line->setText(line->fontMetrics().elidedText(detail, Qt::ElideMiddle, room));
    } else {
        line->setWordWrap(true);
        line->setFixedWidth(width);
    }
    auto* pair = new QVBoxLayout;
    pair->setSpacing(2);
    pair->addWidget(box);
    pair->addWidget(line);
    into->addLayout(pair);
    return box;
}

}  // namespace

// Collects what the drop option would delete, in the order of the projects. A project adds no
// pair, one or two, so the result can be empty or longer than the project list.
std::vector<std::pair<QMProject, QMDatabase>> QMRemoveProjectSheet::droppableDatabases(
    const std::vector<QMProject>& projects, const QMAppViewModel& appVM) {
    std::vector<std::pair<QMProject, QMDatabase>> pairs;
    for (const auto& project : projects) {
        auto database = appVM.database(project);
        if (database) pairs.emplace_back(project, *database);
        // A project's Redis link may point at the same entry as its database link. Comparing the
        // ids keeps that store from being listed twice for the project.
        if (auto redis = appVM.redis(project); redis && !(database && database->id == redis->id))
            pairs.emplace_back(project, *redis);
    }
    return pairs;
}

QString QMRemoveProjectSheet::title(const std::vector<QMProject>& projects) {
    if (projects.size() == 1) return QStringLiteral("Remove ") + text(projects.front().name) + QStringLiteral("?");
    return QStringLiteral("Remove %1 projects?").arg(projects.size());
}

QString QMRemoveProjectSheet::description(std::size_t count) {
    return QStringLiteral("Removes %1 %2 from Quillmere. By default nothing on disk is deleted \u2014 the options below "
                          "are permanent.")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("project") : QStringLiteral("projects"));
}

// The engine is named only for one project with one store. One project with a database and a Redis
// store gives "Drop 2 databases"; two projects with one store between them give "Drop 1 database".
QString QMRemoveProjectSheet::dropTitle(std::size_t projects, const std::vector<std::pair<QMProject, QMDatabase>>& pairs) {
    if (projects == 1 && pairs.size() == 1)
        return QStringLiteral("Drop the ") + text(std::string(qm::displayName(pairs.front().second.type))) +
               QStringLiteral(" database");
    return QStringLiteral("Drop %1 %2").arg(pairs.size()).arg(pairs.size() == 1 ? QStringLiteral("database")
                                                                                 : QStringLiteral("databases"));
}

QString QMRemoveProjectSheet::databaseDetail(std::size_t projects,
                                             const std::vector<std::pair<QMProject, QMDatabase>>& pairs) {
    if (pairs.empty()) return {};
    if (projects == 1 && pairs.size() == 1)
        return QStringLiteral("\u201C") + shownName(pairs.front().second) +
               QStringLiteral("\u201D \u2014 deletes its data permanently");
    QStringList names;
    for (const auto& pair : pairs) names << shownName(pair.second);
    return names.join(QStringLiteral(", ")) + QStringLiteral(" \u2014 deletes their data permanently");
}

QString QMRemoveProjectSheet::trashTitle(std::size_t projects) {
    if (projects == 1) return QStringLiteral("Move project folder to Trash");
    return QStringLiteral("Move %1 project folders to Trash").arg(projects);
}

// One project shows its full path, which the toggle may elide; several show their names, since a
// row of paths would not fit on one line.
QString QMRemoveProjectSheet::folderDetail(const std::vector<QMProject>& projects) {
    if (projects.size() == 1) return text(projects.front().path.string());
    QStringList names;
    for (const auto& project : projects) names << text(project.name);
    return names.join(QStringLiteral(", "));
}

QString QMRemoveProjectSheet::removeTitle(std::size_t projects) {
    if (projects == 1) return QStringLiteral("Remove");
    return QStringLiteral("Remove %1 Projects").arg(projects);
}

QMRemoveProjectSheet::QMRemoveProjectSheet(std::vector<QMProject> projects, QMAppViewModel& appVM, QWidget* parent)
    : QMSheet(460, parent), projects_(std::move(projects)), appVM_(&appVM) {
    setObjectName(QStringLiteral("removeProjectSheet"));
    setWindowTitle(title(projects_));
    addHeader(title(projects_), description(projects_.size()));
    // The sheet is 460 wide with a margin of 20 on each side, which leaves 420 for the options.
    const int inner = 460 - 40;

    // A single project is already named in the headline, so the list appears from two projects on.
    if (projects_.size() >= 2) {
        auto* frame = new QFrame(this);
        frame->setObjectName(QStringLiteral("projectList"));
        // The selector uses the object name set above, which keeps the grey background and the
        // rounded corners off the widgets inside the frame.
        frame->setStyleSheet(QStringLiteral("#projectList { background: rgba(128,128,128,0.12); border-radius: 8px; }"));
        auto* frameLayout = new QVBoxLayout(frame);
        frameLayout->setContentsMargins(10, 6, 10, 6);
        auto* scroll = new QScrollArea(frame);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setStyleSheet(QStringLiteral("background: transparent;"));
        auto* list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 2, 0, 2);
        rows->setSpacing(4);
        for (const auto& project : projects_) {
            auto* row = new QHBoxLayout;
            row->setSpacing(6);
            row->addWidget(new Mark(list));
            row->addWidget(qm::outside::label(text(project.name), list));
            row->addStretch(1);
            auto* port = caption(QStringLiteral(":%1").arg(project.port), QColor(), list);
            auto font = port->font();
            font.setFamily(QStringLiteral("monospace"));
            font.setStyleHint(QFont::Monospace);
            port->setFont(font);
            row->addWidget(port);
            rows->addLayout(row);
        }
        scroll->setWidget(list);
        // The height is measured after all rows are in. A short list takes just the room it needs;
        // a longer one stops at 120 and scrolls.
        scroll->setFixedHeight(std::min(120, list->sizeHint().height()));
        frameLayout->addWidget(scroll);
        sections()->addWidget(frame);
    }

    auto* options = new QVBoxLayout;
    options->setSpacing(12);
    // Without a linked store no drop toggle is made and drop_ stays null, which remove has to
    // allow for.
    const auto pairs = droppableDatabases(projects_, appVM);
    if (!pairs.empty())
        drop_ = toggle(options, dropTitle(projects_.size(), pairs), databaseDetail(projects_.size(), pairs), false,
                       inner, QStringLiteral("dropDatabaseToggle"), this);
    trash_ = toggle(options, trashTitle(projects_.size()), folderDetail(projects_), true, inner,
                    QStringLiteral("trashFolderToggle"), this);
    sections()->addLayout(options);

    auto* confirm = addButtons(removeTitle(projects_.size()), true);
    connect(confirm, &QPushButton::clicked, this, &QMRemoveProjectSheet::remove);
}

// Reads both options once, so every project in the request is treated alike. The sheet also closes
// when the view model is gone, in which case nothing is removed.
void QMRemoveProjectSheet::remove() {
    const bool dropDatabase = drop_ && drop_->isChecked();
    const bool trashFolder = trash_->isChecked();
    if (appVM_)
        for (const auto& project : projects_) {
            QMStateAction::run(*appVM_, "Couldn\u2019t remove " + project.name + ".",
                               [&] { appVM_->removeProject(project, dropDatabase, trashFolder); });
        }
    accept();
}
