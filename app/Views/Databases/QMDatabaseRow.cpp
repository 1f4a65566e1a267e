/*
 * Draws one database record as a row of a list and carries out what the user asks of it: start,
 * stop, browse, open a console, edit credentials, delete. The constructor builds the widgets once,
 * and update() then fills them, comparing the record with the copy it last showed. Records come in
 * through setDatabase, called by an owner or by the row's own connection to the app's list.
 * Actions go out to the app and database view models, often as coroutines or prompts that outlast
 * the click, so code that resumes afterwards checks that the row still exists.
 */
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"
#include "Services/Launchers/QMTerminalLauncher.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "Views/Databases/QMDatabaseBackupSheet.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/Databases/QMEngineStopPrompt.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMElidedLabel.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Left inset of the lines under the first one. It is the icon's fixed width of 28 plus the 10 of
// spacing after it, so those lines start exactly below the database name; change the three numbers
// together.
constexpr int kIndent = 38;
// Fills the credentials form when the record has no username, and replaces a username saved blank.
const char* kDefaultUser = "quillmere";

// The length is passed along because a string_view need not end in a null character.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<int>(value.size())); }

// Lightness runs from 0 to 255, so a black window gives 0 and counts as dark, a white one gives
// 255 and doesn't.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// Starting and stopping share one colour; a stopped database gets none of its own and takes the
// window's text colour at 65 percent opacity, which follows the palette.
QColor statusColour(QMDatabaseStatus status, const QPalette& palette) {
    switch (status) {
        case QMDatabaseStatus::starting:
        case QMDatabaseStatus::stopping: return QColor(230, 126, 34);
        case QMDatabaseStatus::running: return QColor(46, 160, 67);
        case QMDatabaseStatus::error: return QColor(215, 58, 73);
        // Leaves the switch for the muted colour below, where a value outside the enumeration
        // would end up too.
        case QMDatabaseStatus::stopped: break;
    }
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.65f);
    return secondary;
}

// One line of text, cut in the middle to the width it gets.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        // With the horizontal size hint ignored, a long text can't widen the row, and the
        // shortened text set by refit() doesn't feed back into the width it was cut to.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(40);
    }
    // Keeps the whole text apart from the shown one, so that a label that grows wider can show
    // more of it again.
    void setFullText(const QString& full) {
        full_ = full;
        setToolTip(qm::outside::rich(full));
        refit();
    }
    // Compare against this one, since text() returns what is left after the cut.
    const QString& fullText() const { return full_; }

protected:
    // The cut depends on the width, so it is made again from the whole text at each new size.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        refit();
    }

private:
    // The lower bound matches the minimum width set in the constructor: a label still 10 pixels
    // wide is cut as if it had 40, not down to a bare ellipsis.
    void refit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 40))); }
    QString full_;
};

// The status as a tinted, rounded badge. Painted, not styled: a page of a
// thousand rows restyles none of them when every status changes, and its
// size stays the same for every status, so that a change of one row's status
// lays out nothing around it.
class StatusBadge final : public QLabel {
public:
    explicit StatusBadge(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
        // fitTexts adds these margins to the text size by hand, as 16 and 6, so a change here
        // needs the same change there.
        setContentsMargins(8, 3, 8, 3);
    }
    // Takes the place of QWidget's show() for calls through this type. The text colour goes
    // through the palette and the fill is derived from colour_ when painting, so no style sheet is
    // involved.
    void show(const QString& text, const QColor& colour) {
        colour_ = colour;
        QPalette tinted = palette();
        tinted.setColor(QPalette::WindowText, colour);
        setPalette(tinted);
        setText(text);
    }
    // One size for every status the badge can show.
    void fitTexts(const QStringList& texts) {
        // Measures with the label's current font, so the font has to be set before this call, as
        // update() does.
        const QFontMetrics metrics(font());
        int widest = 0;
        for (const auto& text : texts) widest = std::max(widest, metrics.horizontalAdvance(text));
        // The 16 and 6 are the content margins of both sides, the 2 is slack. A widest text of 50
        // pixels in a font 14 high gives a badge of 68 by 20.
        setFixedSize(widest + 16 + 2, metrics.height() + 6);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner scope ends this painter before QLabel paints its text. Two painters can't
            // be active on one widget at once, and the background has to be down before the text.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            // A copy, so that the 12 percent opacity applies to the fill alone and colour_ stays
            // as it was given.
            QColor fill = colour_;
            fill.setAlphaF(0.12f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        QLabel::paintEvent(event);
    }

private:
    QColor colour_;
};

// Scales the font the widget has now, so calls add up: two with 0.8 leave 64 percent of the size.
void smaller(QWidget* widget, double factor) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    widget->setFont(font);
}

// Whether `path` lies inside `folder`, both with links and ".." resolved.
bool inside(const fs::path& path, const fs::path& folder) {
    // Compares path components, not characters: for the folder /work/shop, the path
    // /work/shop2/a.db differs at the second component and is outside, though the text begins
    // alike. Only the folder is resolved here; callers pass a path that deleteQuestion has already
    // resolved or normalised.
    std::error_code error;
    const auto base = fs::weakly_canonical(folder, error);
    // A folder that can't be resolved contains nothing, which makes the callers leave the file
    // alone.
    if (error || base.empty()) return false;
    auto p = path.begin();
    for (auto f = base.begin(); f != base.end(); ++f, ++p) {
        if (f->empty()) continue;
        if (p == path.end() || *p != *f) return false;
    }
    // Something must be left of the path after the folder's components, so the folder isn't inside
    // itself.
    return p != path.end();
}

}  // namespace

// showActions decides whether the progress bar, the start and stop button and the menu are created
// at all, and linkAction whether there is a Link button. The rest of the class has to allow for
// their absence.
QMDatabaseRow::QMDatabaseRow(QMDatabase database, QMAppViewModel& appVM, QWidget* parent, bool showActions,
                             std::optional<LinkAction> linkAction)
    : QWidget(parent),
      database_(std::move(database)),
      appVM_(appVM),
      showActions_(showActions),
      linkAction_(std::move(linkAction)) {
    // build() has to come first, because update() writes into the widgets it creates. The signals
    // are connected last, when the row can already take a change.
    setObjectName(QStringLiteral("databaseRow"));
    build();
    update();
    // The row follows its record; a record gone from the list stays as last seen.
    following_ = connect(&appVM_, &QMAppViewModel::databasesChanged, this, [this] {
        for (const auto& record : appVM_.databases())
            if (record.id == database_.id && record != database_) {
                // Reached only for a record with the same id and different contents, so a change
                // elsewhere in the list costs this row a comparison and no repainting.
                setDatabase(record);
                return;
            }
    });
    // The linked project affects the menu alone, through its Unlink entry. This connection isn't
    // kept in following_, so it goes on after stopFollowingRecord.
    connect(&appVM_, &QMAppViewModel::projectsChanged, this, [this] { buildMenu(); });
}

QMDatabaseRow::~QMDatabaseRow() { *alive_ = false; }

QMessageBox* QMDatabaseRow::deleteConfirmation() const { return deleteBox_.data(); }

QDialog* QMDatabaseRow::credentialsSheet() const { return credentials_.data(); }

// An equal record is dropped here. Otherwise update() works out which parts differ by comparing
// with shown_, not with the record replaced here.
void QMDatabaseRow::setDatabase(QMDatabase database) {
    if (database == database_) return;
    database_ = std::move(database);
    update();
}

// From then on the record changes only when someone calls setDatabase; the menu still follows the
// projects.
void QMDatabaseRow::stopFollowingRecord() { disconnect(following_); }

// Tells whether the user is in the middle of something on this row: an open menu, a question, the
// credentials sheet or keyboard focus inside it.
bool QMDatabaseRow::isEngaged() const {
    if (menu_ && menu_->isVisible()) return true;
    // The credentials sheet is a child of the window, not of the row, so the search through the
    // row's child dialogs below wouldn't find it.
    if ((deleteBox_ && deleteBox_->isVisible()) || (credentials_ && credentials_->isVisible())) return true;
    // The window's focus widget: it stays while the window is inactive,
    // when the application's is none.
    if (auto* focus = window()->focusWidget(); focus && (focus == this || isAncestorOf(focus))) return true;
    // A question asked over the row (stopping an engine that others use).
    for (auto* dialog : findChildren<QDialog*>())
        if (dialog->isVisible()) return true;
    return false;
}

// The switch has no default label, which lets a compiler warn about an engine added to the
// enumeration and forgotten here; the last return covers a value outside it.
QString QMDatabaseRow::iconForType(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return QStringLiteral("cylinder");
        case QMDatabaseType::mysql: return QStringLiteral("cylinder.split.1x2");
        case QMDatabaseType::sqlite: return QStringLiteral("doc");
        case QMDatabaseType::redis: return QStringLiteral("bolt.horizontal");
    }
    return QStringLiteral("cylinder");
}

// These texts also decide the badge's fixed width. A new status needs an entry here and in the
// list that update() passes to fitTexts, or its text may not fit.
QString QMDatabaseRow::statusText(QMDatabaseStatus status) {
    switch (status) {
        case QMDatabaseStatus::stopped: return QStringLiteral("Stopped");
        case QMDatabaseStatus::starting: return QStringLiteral("Starting");
        case QMDatabaseStatus::running: return QStringLiteral("Running");
        case QMDatabaseStatus::stopping: return QStringLiteral("Stopping");
        case QMDatabaseStatus::error: return QStringLiteral("Error");
    }
    return {};
}

// Looks at databaseID only. A project that uses this record just as its Redis store doesn't count
// as linked, so it gives the row no Unlink entry and no project folder. With several matches the
// first in the list wins.
std::optional<QMProject> QMDatabaseRow::linkedProject() const {
    for (const auto& project : appVM_.projects())
        if (project.databaseID == database_.id) return project;
    return std::nullopt;
}

// Used to resolve a SQLite file's path and to decide whether that file may be deleted, so an
// unlinked record has only the SQLite data folder to count as its own.
std::optional<fs::path> QMDatabaseRow::projectDirectory() const {
    if (auto project = linkedProject()) return project->path;
    return std::nullopt;
}

// Creates and arranges the widgets and runs once. What depends on the record is left to update(),
// apart from the Link button, whose tooltip comes from the link action.
void QMDatabaseRow::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(6);

    auto* main = new QHBoxLayout;
    main->setSpacing(10);
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("engineSymbol"));
    icon_->setFixedWidth(28);
    icon_->setAlignment(Qt::AlignCenter);
    main->addWidget(icon_);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    name_ = qm::outside::label(this);
    name_->setObjectName(QStringLiteral("databaseName"));
    QFont medium = name_->font();
    medium.setWeight(QFont::Medium);
    name_->setFont(medium);
    engine_ = new QLabel(this);
    engine_->setObjectName(QStringLiteral("databaseEngine"));
    qm::dbviews::makeSecondary(engine_);
    names->addWidget(name_);
    names->addWidget(engine_);
    main->addLayout(names);
    main->addStretch(1);
    // badge_ is cast back to StatusBadge in update(), so it must be created as one. The same holds
    // for connection_ and folder_ with ElidedLabel, and for error_ with QMElidedLabel.
    badge_ = new StatusBadge(this);
    badge_->setObjectName(QStringLiteral("statusBadge"));
    main->addWidget(badge_);
    if (linkAction_) {
        link_ = new QPushButton(QStringLiteral("Link"), this);
        link_->setObjectName(QStringLiteral("linkDatabase"));
        link_->setToolTip(qm::outside::rich(QStringLiteral("Link to ") + linkAction_->label));
        qm::dbviews::makeProminent(link_);
        connect(link_, &QPushButton::clicked, this, [this] {
            if (linkAction_ && linkAction_->perform) linkAction_->perform();
        });
        main->addWidget(link_);
    }
    if (showActions_) {
        progress_ = new QProgressBar(this);
        progress_->setObjectName(QStringLiteral("statusProgress"));
        // A range from 0 to 0 makes Qt show a busy indicator with no percentage, as there is no
        // measure of how far a start or stop has come.
        progress_->setRange(0, 0);
        progress_->setTextVisible(false);
        progress_->setFixedSize(28, 8);
        main->addWidget(progress_);
        control_ = new QToolButton(this);
        control_->setObjectName(QStringLiteral("startStop"));
        control_->setAutoRaise(true);
        connect(control_, &QToolButton::clicked, this, [this] {
            // Decided at the click from the current status: a running database is stopped, a
            // stopped or failed one is started. While it is starting or stopping, update() hides
            // the button.
            if (database_.status == QMDatabaseStatus::running) stop();
            else start();
        });
        main->addWidget(control_);
        menuButton_ = new QToolButton(this);
        menuButton_->setObjectName(QStringLiteral("databaseActions"));
        menuButton_->setAutoRaise(true);
        // One click opens the menu, with no separate default action; the style sheet below removes
        // the arrow Qt would draw beside the icon.
        menuButton_->setPopupMode(QToolButton::InstantPopup);
        menuButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
        QColor secondary = palette().color(QPalette::WindowText);
        secondary.setAlphaF(0.65f);
        menuButton_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("ellipsis.circle"), secondary, 16,
                                                       devicePixelRatioF())));
        // An empty menu to begin with. buildMenu() returns at once when menu_ is null, so it must
        // exist before the first update(), which replaces it with a filled one.
        menu_ = new QMenu(menuButton_);
        menu_->setObjectName(QStringLiteral("databaseActionsMenu"));
        qm::accessibility::nameMenu(menu_, QStringLiteral("Actions"));
        menuButton_->setMenu(menu_);
        main->addWidget(menuButton_);
    }
    column->addLayout(main);

    // Puts a widget on a line of its own, inset by kIndent and stretched over the rest of the
    // width, which is the room the elided labels cut their text to.
    auto indented = [&](QWidget* widget) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(kIndent, 0, 0, 0);
        line->addWidget(widget, 1);
        column->addLayout(line);
    };
    auto* connection = new ElidedLabel(this);
    connection_ = connection;
    connection_->setObjectName(QStringLiteral("connectionLine"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() * 0.88);
    connection_->setFont(mono);
    connection_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    qm::dbviews::makeSecondary(connection_, true, false);
    indented(connection_);
    noPassword_ = new QLabel(QStringLiteral("No password: any program on this computer can use this Redis server."),
                             this);
    noPassword_->setObjectName(QStringLiteral("noPasswordLine"));
    noPassword_->setTextFormat(Qt::PlainText);
    noPassword_->setWordWrap(true);
    qm::dbviews::makeSecondary(noPassword_, true, false);
    smaller(noPassword_, 0.8);
    indented(noPassword_);

    auto* folderLine = new QWidget(this);
    auto* folderRow = new QHBoxLayout(folderLine);
    folderRow->setContentsMargins(0, 0, 0, 0);
    folderRow->setSpacing(4);
    folderRow->addWidget(qm::dbviews::symbolLabel(QStringLiteral("folder"), 11, false, folderLine));
    auto* folder = new ElidedLabel(folderLine);
    folder_ = folder;
    folder_->setObjectName(QStringLiteral("dataFolderLine"));
    qm::dbviews::makeSecondary(folder_, true, false);
    smaller(folder_, 0.8);
    folderRow->addWidget(folder_, 1);
    indented(folderLine);

    // The last error: at most two lines, the rest in its tooltip, so that a
    // long message never runs into the rows below.
    auto* errorLine = new QWidget(this);
    // The container of icon and text, so that update() hides or shows both with one call.
    errorLine_ = errorLine;
    auto* errorRow = new QHBoxLayout(errorLine);
    errorRow->setContentsMargins(0, 0, 0, 0);
    errorRow->setSpacing(4);
    const QColor red(215, 58, 73);
    auto* errorIcon = new QLabel(errorLine);
    errorIcon->setPixmap(qm::symbols::pixmap(QStringLiteral("exclamationmark.triangle"), red, 11, devicePixelRatioF()));
    // Keeps the icon beside the first line when the message takes two.
    errorRow->addWidget(errorIcon, 0, Qt::AlignTop);
    auto* error = new QMElidedLabel(2, errorLine);
    error_ = error;
    error_->setObjectName(QStringLiteral("errorLine"));
    smaller(error_, 0.8);
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, red);
    error_->setPalette(palette);
    errorRow->addWidget(error_, 1);
    indented(errorLine);
}

void QMDatabaseRow::update() {
    const auto& d = database_;
    // Only what changed is shown again: a page of many rows changes many at
    // once (an engine that starts changes each of its records' status).
    const std::optional<QMDatabase> before = std::exchange(shown_, d);
    // Takes a pointer to a member and compares that one field with the record shown before. On the
    // first call there is no such record, so each field counts as changed and everything gets
    // filled in.
    const auto changed = [&](auto field) { return !before || (*before).*field != d.*field; };
    const QColor ember = QMBrand::emberText(isDark(palette()));
    if (changed(&QMDatabase::type)) {
        icon_->setPixmap(qm::symbols::pixmap(iconForType(d.type), ember, 22, devicePixelRatioF()));
        engine_->setText(text(qm::displayName(d.type)));
    }
    if (changed(&QMDatabase::name)) name_->setText(QString::fromStdString(d.name));

    auto* badge = static_cast<StatusBadge*>(badge_);
    // Done once, in this order: the font first, then the size, because fitTexts measures with the
    // font the badge has at that moment.
    if (!before) {
        QFont badgeFont = font();
        badgeFont.setPointSizeF(badgeFont.pointSizeF() * 0.8);
        badgeFont.setWeight(QFont::Medium);
        badge->setFont(badgeFont);
        QStringList texts;
        for (auto status : {QMDatabaseStatus::stopped, QMDatabaseStatus::starting, QMDatabaseStatus::running,
                            QMDatabaseStatus::stopping, QMDatabaseStatus::error})
            texts << statusText(status);
        badge->fitTexts(texts);
    }
    if (changed(&QMDatabase::status)) badge->show(statusText(d.status), statusColour(d.status, palette()));

    // showActions_ is tested first because the widgets used below don't exist without it. The
    // three fields are those that the icon, tooltip and accessible names are made from.
    if (showActions_ && (changed(&QMDatabase::status) || changed(&QMDatabase::name) || changed(&QMDatabase::type))) {
        const bool busy = d.status == QMDatabaseStatus::starting || d.status == QMDatabaseStatus::stopping;
        // The progress bar and the button take turns: one of them is visible in each status, never
        // both.
        progress_->setVisible(busy);
        control_->setVisible(!busy);
        if (d.status == QMDatabaseStatus::running) {
            control_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("stop.fill"),
                                                        palette().color(QPalette::WindowText), 14, devicePixelRatioF())));
            control_->setToolTip(QStringLiteral("Stop ") + text(qm::displayName(d.type)));
            control_->setAccessibleName(QStringLiteral("Stop ") + text(d.name));
        } else {
            control_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("play.fill"), ember, 14, devicePixelRatioF())));
            control_->setToolTip(QString());
            control_->setAccessibleName(QStringLiteral("Start ") + text(d.name));
        }
        // One size for both icons: a change of the icon lays out nothing around it.
        if (!before) control_->setFixedSize(control_->sizeHint());
        // Assistive technology names the icon-only buttons by what they do.
        menuButton_->setAccessibleName(QStringLiteral("Actions for ") + text(d.name));
        // The button's accessible name is set before this, since a newly built menu takes its own
        // name from it. The call after it is still needed: buildMenu() keeps the old menu when
        // only the database's name has changed, and that menu would go on announcing the old name.
        buildMenu();
        qm::accessibility::nameMenu(menu_, menuButton_->accessibleName());
    }

    // A SQLite record without a database name has nothing to show here, so its line is hidden.
    const bool hasConnectionLine = !(d.type == QMDatabaseType::sqlite && !d.databaseName);
    // The string is made from the record as a whole, so no single field tells whether it changed.
    // It is built on each update and compared with the label's full text, which spares the label a
    // new cut when it is the same.
    const QString connection = QString::fromStdString(d.displayConnectionString());
    if (static_cast<ElidedLabel*>(connection_)->fullText() != connection)
        static_cast<ElidedLabel*>(connection_)->setFullText(connection);
    connection_->setVisible(hasConnectionLine);
    // A missing password and an empty one mean the same here. The warning is for Redis alone.
    noPassword_->setVisible(d.type == QMDatabaseType::redis && (!d.password || d.password->empty()));
    if (changed(&QMDatabase::type))
        static_cast<ElidedLabel*>(folder_)->setFullText(QString::fromStdString(qm::dataDirectory(d.type).string()));
    if (changed(&QMDatabase::errorMessage)) {
        static_cast<QMElidedLabel*>(error_)->setFullText(d.errorMessage ? QString::fromStdString(*d.errorMessage)
                                                                        : QString());
        errorLine_->setVisible(d.errorMessage.has_value());
    }
}

// Fills the actions menu, or keeps the present one if nothing its entries depend on has changed.
// Does nothing for a row without actions.
void QMDatabaseRow::buildMenu() {
    if (!menu_) return;
    // What the entries depend on: the engine and the linked project.
    const auto linked = linkedProject();
    // The engine's number, a bar, then the linked project's id and name, or nothing after the bar
    // without a project. The name is part of it because the Unlink entry shows it, the id because
    // another project may have the same name.
    const QString key = QString::number(static_cast<int>(database_.type)) + QStringLiteral("|") +
                        (linked ? QString::fromStdString(linked->id.uuidString() + linked->name) : QString());
    if (key == menuKey_ && !menu_->actions().isEmpty()) return;
    menuKey_ = key;
    // A new menu each time: the old one may be the sender of the action
    // that caused the change, so it goes only once that action is done.
    auto* old = menu_;
    menu_ = new QMenu(menuButton_);
    menu_->setObjectName(QStringLiteral("databaseActionsMenu"));
    qm::accessibility::nameMenu(menu_, menuButton_->accessibleName());
    menuButton_->setMenu(menu_);
    // The old menu lives on until control returns to the event loop. Without its name, a search by
    // object name finds only the new one.
    old->setObjectName(QString());
    old->deleteLater();
    const auto& d = database_;
    const QColor tint = palette().color(QPalette::WindowText);
    // Adds one entry and connects it with the row as context, so the connection ends with the row.
    // The slots read database_ when they are triggered, not when the menu is built, which is why a
    // changed password or name needs no new menu.
    auto add = [&](const QString& title, const QString& symbol, const QString& name, auto slot) {
        auto* action = menu_->addAction(title);
        action->setObjectName(name);
        if (!symbol.isEmpty()) action->setIcon(QIcon(qm::symbols::pixmap(symbol, tint, 16, devicePixelRatioF())));
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    const QString client = QString::fromStdString(QMDatabaseConsole::clientName(d.type));
    add(QStringLiteral("Show Data in Files"), QStringLiteral("folder"), QStringLiteral("showData"), [this] {
        const auto folder = qm::dataDirectory(database_.type);
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    });
    add(QStringLiteral("Copy Connection String"), QStringLiteral("doc.on.doc"), QStringLiteral("copyConnectionString"),
        [this] { QGuiApplication::clipboard()->setText(QString::fromStdString(database_.connectionString())); });
    auto* browse = add(QStringLiteral("Browse Data\u2026"), QStringLiteral("tablecells"), QStringLiteral("browseData"),
                       [this] {
                           QMDatabaseBrowserSheet::present(window(), database_, projectDirectory(), &appVM_,
                                                           appVM_.databaseViewModel(), QMDefaults::store());
                       });
    // Redis keeps the entry but can't use it; the entry stays in place, greyed out.
    browse->setEnabled(d.type != QMDatabaseType::redis);
    add(QStringLiteral("Open ") + client + QStringLiteral(" in Terminal"), QStringLiteral("terminal"),
        QStringLiteral("openConsole"), [this] { openConsole(); });
    add(QStringLiteral("Copy ") + client + QStringLiteral(" Command"), QStringLiteral("doc.on.doc"),
        QStringLiteral("copyConsoleCommand"), [this] { copyConsoleCommand(); });
    if (d.type == QMDatabaseType::postgresql || d.type == QMDatabaseType::mysql)
        add(QStringLiteral("Edit Credentials\u2026"), QStringLiteral("key"), QStringLiteral("editCredentials"),
            [this] { editCredentials(); });
    if (QMBackupService::supports(d.type))
        add(QStringLiteral("Back Up / Restore\u2026"), QStringLiteral("externaldrive.badge.timemachine"),
            QStringLiteral("backUpRestore"), [this] {
                QMDatabaseBackupSheet::present(window(), database_, &appVM_, appVM_.databaseViewModel());
            });
    menu_->addSeparator();
    if (auto project = linkedProject())
        add(QStringLiteral("Unlink from ") + qm::outside::menuText(project->name), QString(), QStringLiteral("unlink"),
            [this] {
                // Looks the project up again at the click, so that the update is made to its
                // current state and not to the copy from when the menu was built. If the link has
                // gone meanwhile, nothing happens.
                if (auto linked = linkedProject()) {
                    linked->databaseID.reset();
                    QMStateAction::run(appVM_, "Couldn\u2019t unlink " + database_.name + " from " + linked->name + ".",
                                       [&] { appVM_.updateProject(*linked); });
                }
            });
    add(QStringLiteral("Delete Database"), QString(), QStringLiteral("deleteDatabase"), [this] { requestDelete(); });
}

// ---- Start and stop

void QMDatabaseRow::start() {
    // Without a view model there is nobody to start the engine, and the click has no effect. The
    // row sets no status itself: it shows the new one once the record in the app's list changes.
    auto* dbVM = appVM_.databaseViewModel();
    if (!dbVM) return;
    QMStateAction::spawn(appVM_, "Couldn\u2019t start " + database_.name + ".", dbVM->startDatabase(database_, &appVM_));
}

void QMDatabaseRow::stop() {
    // The id and the guarded pointer are taken before the prompt, to tell afterwards whether this
    // is still the same row with the same record.
    const QMUUID chosen = database_.id;
    QPointer<QMDatabaseRow> self(this);
    // A copy, because setDatabase can replace database_ while the prompt is open and still using
    // the record.
    const QMDatabase asked = database_;
    if (!QMEngineStopPrompt::confirm(asked, appVM_, this)) return;
    // The prompt waited for an answer: the row may be gone with its record,
    // and the stop is for the record it asked about.
    if (!self || database_.id != chosen) return;
    auto* dbVM = appVM_.databaseViewModel();
    if (!dbVM) return;
    // Passes the record as it is now, which may have newer fields than the one asked about but has
    // the same id.
    QMStateAction::spawn(appVM_, "Couldn\u2019t stop " + database_.name + ".", dbVM->stopDatabase(database_, &appVM_));
}

// ---- Consoles

void QMDatabaseRow::openConsole() {
    // The coroutine captures nothing and gets all it needs as parameters. Those are copied into
    // its frame, whereas captures would stay in this local lambda, which is gone when openConsole
    // returns while the coroutine may still be waiting.
    auto run = [](QPointer<QMDatabaseRow> self, QMDatabase database, QMAppViewModel* state,
                  QPointer<QMDatabaseViewModel> dbVM) -> qm::async<void> {
        // The engine is brought up before the client is launched, so that the client has a server
        // to connect to. If the view model is gone, this step is left out.
        if (dbVM) {
            auto ensuring = dbVM->ensureDatabaseRunning(database, state);
            co_await std::move(ensuring);
        }
        auto finding = QMDatabaseConsole::clientURL(database.type);
        auto client = co_await std::move(finding);
        // If the client's location isn't found, its bare name is used and finding it is left to
        // the terminal's shell.
        const std::string clientPath = client ? client->string() : QMDatabaseConsole::clientName(database.type);
        // The password never goes into the script: the terminal's
        // environment carries it to the client.
        const auto command = QMDatabaseConsole::launchCommand(database, clientPath, std::nullopt);
        const auto environment = QMDatabaseConsole::environment(database);
        // The second argument joins the record's name and the client's with a hyphen, so a
        // database called shop gives shop- followed by the client's name.
        const auto script = QMTerminalLauncher::run(
            command, database.name + "-" + QMDatabaseConsole::clientName(database.type), environment);
        // The row may have gone during the waits above; the terminal is opened either way and only
        // the signal needs the row. An empty path reports that no script came back.
        if (self) Q_EMIT self->consoleOpened(script ? QString::fromStdString(script->string()) : QString());
    };
    QMStateAction::spawn(appVM_, "Couldn\u2019t open the console of " + database_.name + ".",
                         run(this, database_, &appVM_, appVM_.databaseViewModel()));
}

void QMDatabaseRow::copyConsoleCommand() {
    // Without captures, for the same reason as in openConsole.
    auto run = [](QPointer<QMDatabaseRow> self, QMDatabase database) -> qm::async<void> {
        auto building = QMDatabaseConsole::command(database, std::nullopt);
        auto command = co_await std::move(building);
        const QString line = QString::fromStdString(command);
        // The clipboard gets the command even if the row has gone by then; only the signal depends
        // on it.
        QGuiApplication::clipboard()->setText(line);
        if (self) Q_EMIT self->consoleCommandCopied(line);
    };
    auto work = run(this, database_);
    QMTask::spawn(std::move(work)).detach();
}

// ---- Deleting

QMDatabaseRow::DeleteQuestion QMDatabaseRow::deleteQuestion(const QMDatabase& database, bool engineMissing,
                                                            const std::optional<fs::path>& projectDirectory) {
    // Decides what a deletion will mean and puts it into words, without changing anything. There
    // are two outcomes: delete the data, or only forget the record, when a SQLite file lies
    // outside the permitted folders or a server's engine is missing. engineMissing plays no part
    // for SQLite.
    const QString name = QString::fromStdString(database.name);
    const QString engine = text(qm::displayName(database.type));
    DeleteQuestion question;
    if (database.type == QMDatabaseType::sqlite) {
        std::error_code error;
        const auto file = database.sqliteFileURL(projectDirectory).value_or(fs::path());
        // Resolving links first makes the decision about the real file: a link at /work/shop/a.db
        // that points to /home/b.db counts as /home/b.db, outside the project /work/shop. Parts of
        // the path that don't exist are accepted.
        auto resolved = fs::weakly_canonical(file, error);
        // When resolving fails, ".." is at least worked out on the text, so /p/a/../../etc/x.db is
        // judged as /etc/x.db and not as something under /p.
        if (error) resolved = file.lexically_normal();
        // Kept with the question, so that deleteDatabase acts on the very path the user was shown.
        question.sqliteFile = resolved;
        const bool allowed = inside(resolved, qm::dataDirectory(QMDatabaseType::sqlite)) ||
                             (projectDirectory && inside(resolved, *projectDirectory));
        const QString path = QString::fromStdString(resolved.string());
        // Neither folder contains the file, so the record goes and the file stays; the message
        // says so and names the path.
        if (!allowed) {
            question.kind = DeleteQuestion::forget;
            question.title = QStringLiteral("Remove \u201c") + name + QStringLiteral("\u201d from Quillmere?");
            question.message = QStringLiteral("Its file, ") + path +
                               QStringLiteral(", is outside the project folder and Quillmere\u2019s SQLite folder, so "
                                              "it won\u2019t be deleted. This removes the database from Quillmere "
                                              "only; the file stays on disk.");
            question.action = QStringLiteral("Remove from Quillmere");
            return question;
        }
        question.title = QStringLiteral("Delete \u201c") + name + QStringLiteral("\u201d?");
        question.message = QStringLiteral("This permanently deletes the SQLite database and all of its data, the "
                                          "file ") +
                           path + QStringLiteral(". This cannot be undone.");
        question.action = QStringLiteral("Delete Database");
        return question;
    }
    // Without its engine the server can't be asked to drop the database, so only forgetting the
    // record is offered.
    if (engineMissing) {
        question.kind = DeleteQuestion::forget;
        question.title = QStringLiteral("Remove \u201c") + name + QStringLiteral("\u201d from Quillmere?");
        question.message = engine + QStringLiteral(" isn\u2019t installed, so the database can\u2019t be deleted. This "
                                                   "removes it from Quillmere only; its data stays on disk with the "
                                                   "rest of ") +
                           engine + QStringLiteral("\u2019s, in ") +
                           QString::fromStdString(qm::dataDirectory(database.type).string()) + QStringLiteral(".");
        question.action = QStringLiteral("Remove from Quillmere");
        return question;
    }
    question.title = QStringLiteral("Delete \u201c") + name + QStringLiteral("\u201d?");
    question.message = QStringLiteral("This permanently deletes the ") + engine +
                       QStringLiteral(" database and all of its data. This cannot be undone.");
    question.action = QStringLiteral("Delete Database");
    return question;
}

// Leads to the question and deletes nothing itself. SQLite has no server whose installation
// matters, so it asks at once; the others find out about their engine first.
void QMDatabaseRow::requestDelete() {
    if (database_.type == QMDatabaseType::sqlite) {
        showDeleteConfirmation(false);
        return;
    }
    // The question is for the record chosen: a row handed another record
    // meanwhile asks nothing.
    auto run = [](QPointer<QMDatabaseRow> self, QMUUID id, QMDatabaseType type,
                  QPointer<QMDatabaseViewModel> dbVM) -> qm::async<void> {
        // Assumed installed when there is no view model to ask, which gives the question about a
        // real deletion.
        bool installed = true;
        if (dbVM) {
            auto asking = dbVM->isInstalled(type);
            installed = co_await std::move(asking);
        }
        if (self && self->database_.id == id) self->showDeleteConfirmation(!installed);
    };
    auto work = run(this, database_.id, database_.type, appVM_.databaseViewModel());
    QMTask::spawn(std::move(work)).detach();
}

void QMDatabaseRow::showDeleteConfirmation(bool engineMissing) {
    // Asking again replaces the earlier question, so an old answer can't arrive beside a new one.
    if (deleteBox_) deleteBox_->deleteLater();
    // Worked out once and copied into the callback, so a confirmation carries out the kind of
    // deletion and the file path the text described, even if the project's link changes while the
    // box is open.
    const auto question = deleteQuestion(database_, engineMissing, projectDirectory());
    auto* box = qm::dbviews::confirmation(this, QStringLiteral("deleteConfirmation"), qm::outside::rich(question.title),
                                          question.action,
                                          QStringLiteral("confirmDelete"), [this, question](bool confirmed) {
                                              if (!confirmed) return;
                                              QMStateAction::run(appVM_, "Couldn\u2019t delete " + database_.name + ".",
                                                                 [&] { deleteDatabase(question); });
                                          });
    box->setWindowTitle(question.title);
    box->setInformativeText(qm::outside::rich(question.message));
    box->setAttribute(Qt::WA_DeleteOnClose);
    deleteBox_ = box;
    // Returns at once instead of waiting; the answer arrives through the callback above.
    box->open();
}

void QMDatabaseRow::deleteDatabase(const DeleteQuestion& question) {
    // A copy, because the calls below change the app's lists, and the signals that follow can
    // replace database_ halfway through.
    const QMDatabase record = database_;
    if (question.kind == DeleteQuestion::forget) {
        // Forgetting passes on the id alone and returns before the project updates and the file
        // removal below.
        appVM_.forgetDatabases({record.id});
        return;
    }
    // Read before the loop: once the projects have let go of the record, none is linked to it and
    // projectDirectory() would return nothing.
    const auto folder = projectDirectory();
    // Every project that points at the record lets go of it, as its
    // database or as its Redis store.
    const auto projects = appVM_.projects();  // each update replaces the list
    for (auto project : projects) {
        bool changed = false;
        if (project.databaseID == record.id) project.databaseID.reset(), changed = true;
        if (project.redisID == record.id) project.redisID.reset(), changed = true;
        // A project that points at the record in neither way is left alone, which avoids a
        // needless update for each of the others.
        if (changed) appVM_.updateProject(project);
    }
    appVM_.removeDatabase(record);
    // The owner of the services deletes files in the SQLite folder only; a
    // file in the project folder the developer was shown goes here.
    if (record.type == QMDatabaseType::sqlite && question.sqliteFile && folder &&
        inside(*question.sqliteFile, *folder)) {
        std::error_code ignored;
        // The status is taken without following links, so a link or a folder now at that path is
        // left in place, as is a path with nothing there. The error code keeps a failed removal
        // from throwing.
        if (fs::is_regular_file(fs::symlink_status(*question.sqliteFile, ignored))) fs::remove(*question.sqliteFile, ignored);
    }
}

// ---- Credentials

void QMDatabaseRow::editCredentials() {
    // One sheet per row: a second request brings the open one forward, with whatever has been
    // typed into it.
    if (credentials_) {
        credentials_->raise();
        return;
    }
    auto* sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("editCredentialsSheet"));
    sheet->setWindowTitle(QStringLiteral("Edit Credentials"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(360);
    auto* column = new QVBoxLayout(sheet);
    column->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Edit Credentials"), sheet);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    auto* form = new QFormLayout;
    // Both fields start from the record. A missing username shows the default one, a missing
    // password an empty field.
    auto* username = qm::widgets::wholeLineEdit(QString::fromStdString(database_.username.value_or(kDefaultUser)), sheet);
    username->setObjectName(QStringLiteral("credentialsUsername"));
    username->setPlaceholderText(QStringLiteral("quillmere"));
    auto* password = qm::widgets::wholeLineEdit(QString::fromStdString(database_.password.value_or("")), sheet);
    password->setObjectName(QStringLiteral("credentialsPassword"));
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(QStringLiteral("Optional"));
    form->addRow(QStringLiteral("Username"), username);
    form->addRow(QStringLiteral("Password"), password);
    column->addLayout(form);
    const bool redis = database_.type == QMDatabaseType::redis;
    auto* note = new QLabel(redis ? QStringLiteral("Redis here is one server that every Redis database shares: its "
                                                   "password is required to connect, and every Redis database has "
                                                   "one or none has.")
                                  : QStringLiteral("Local databases keep trust auth \u2014 the password is stored and "
                                                   "used by your app, but isn\u2019t required to connect locally."),
                            sheet);
    note->setObjectName(QStringLiteral("credentialsNote"));
    note->setWordWrap(true);
    qm::dbviews::makeSecondary(note);
    column->addWidget(note);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), sheet);
    cancel->setObjectName(QStringLiteral("cancelCredentials"));
    // An auto-default button takes over the Enter key while it has focus. With that off, Enter
    // stays with Save.
    cancel->setAutoDefault(false);
    auto* save = new QPushButton(QStringLiteral("Save"), sheet);
    save->setObjectName(QStringLiteral("saveCredentials"));
    save->setDefault(true);
    qm::dbviews::makeProminent(save);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(save);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    // The sheet belongs to the window: a row that goes with its record
    // closes it, and a Save still on its way acts on no row.
    QPointer<QMDatabaseRow> self(this);
    connect(this, &QObject::destroyed, sheet, &QWidget::close);
    connect(save, &QPushButton::clicked, sheet, [self, sheet, username, password] {
        // Both texts are copied before accept(), since closing the sheet also disposes of it and
        // its fields.
        const QString user = username->text();
        const QString secret = password->text();
        sheet->accept();
        if (self) self->saveCredentials(user, secret);
    });
    credentials_ = sheet;
    sheet->open();
}

// An empty field has a meaning of its own: a blank username becomes the default one, a blank
// password removes the stored one and doesn't store an empty string.
void QMDatabaseRow::saveCredentials(const QString& username, const QString& password) {
    // The changes go into a copy, so the row keeps showing the old credentials until the updated
    // record comes back to it. A failed change therefore leaves the row as it was.
    auto copy = database_;
    copy.username = username.isEmpty() ? std::string(kDefaultUser) : username.toStdString();
    if (password.isEmpty()) copy.password.reset();
    else copy.password = password.toStdString();
    auto* dbVM = appVM_.databaseViewModel();
    if (!dbVM) return;
    QMStateAction::spawn(appVM_, "Couldn\u2019t change the credentials of " + database_.name + ".",
                         dbVM->updateCredentials(copy, &appVM_));
}
