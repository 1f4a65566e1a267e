/*
 * Shows the database or Redis record that belongs to a project as a small form, hidden while there
 * is none. The two sections at the end differ in title, object name and a flag, which selects the
 * lookup and the rows; the shared base does the rest. A change of the project or a signal from the
 * app model leads to refresh(), which looks the record up again and rebuilds the form only if the
 * result differs. The connection text is shown in the record's display form and shortened to fit,
 * while the Copy button beside it carries the full URL.
 */
#include "Views/Overview/QMOverviewDatabaseSection.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewRedisSection.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMFormRows.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

namespace {

// One line of text cut in its middle to the width it gets; selecting and
// copying it gives the whole text.
class MiddleElidedLabel : public QLabel {
public:
    // The ignored horizontal policy lets a layout make the label narrower than its text, down to
    // 60 pixels. Without it, a long connection string would ask for its full width.
    MiddleElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(60);
        setToolTip(qm::outside::rich(full_));
        QLabel::setText(full_);
    }
    const QString& fullText() const { return full_; }
    // Measured from the whole text, not the shortened one, so the wish for width doesn't shrink
    // along with what is shown.
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 4, QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cut from full_ each time, never from the text already shown, so widening the label
        // brings characters back.
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, event->size().width());
        // Text that fits is shown (and selected) as it is.
        QLabel::setText(shown);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Copy)) {
            // With nothing selected, or with everything shown selected, the whole text is copied.
            // A smaller selection is copied exactly as it appears.
            QApplication::clipboard()->setText(hasSelectedText() && selectedText() != text() ? selectedText() : full_);
            return;
        }
        QLabel::keyPressEvent(event);
    }

private:
    QString full_;
};

}  // namespace

// Leaves the form unfilled. The derived constructors make the first refresh() call, once their
// object name is set.
QMOverviewDatabaseRecordSection::QMOverviewDatabaseRecordSection(const QString& title, bool redis,
                                                                 const QMProject& project, QMAppViewModel& appVM,
                                                                 QWidget* parent)
    : QGroupBox(title, parent), redis_(redis), project_(project), appVM_(appVM) {
    rows_ = new QFormLayout(this);
    connect(&appVM_, &QMAppViewModel::databasesChanged, this, &QMOverviewDatabaseRecordSection::refresh);
    // The lookup takes the project as well, so a change to the projects can change which record is
    // found.
    connect(&appVM_, &QMAppViewModel::projectsChanged, this, &QMOverviewDatabaseRecordSection::refresh);
}

void QMOverviewDatabaseRecordSection::setProject(const QMProject& project) {
    project_ = project;
    refresh();
}

// Has no default case, so compilers that check switches can point out a type added later. The
// empty string is for a value outside the listed ones.
QString QMOverviewDatabaseRecordSection::typeName(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql: return QStringLiteral("PostgreSQL");
        case QMDatabaseType::mysql: return QStringLiteral("MySQL");
        case QMDatabaseType::sqlite: return QStringLiteral("SQLite");
        case QMDatabaseType::redis: return QStringLiteral("Redis");
    }
    return {};
}

QString QMOverviewDatabaseRecordSection::statusName(QMDatabaseStatus status) {
    switch (status) {
        case QMDatabaseStatus::stopped: return QStringLiteral("Stopped");
        case QMDatabaseStatus::starting: return QStringLiteral("Starting");
        case QMDatabaseStatus::running: return QStringLiteral("Running");
        case QMDatabaseStatus::stopping: return QStringLiteral("Stopping");
        case QMDatabaseStatus::error: return QStringLiteral("Error");
    }
    return {};
}

// Only an error and a running database stand out; stopped, starting and stopping share the muted
// colour.
QColor QMOverviewDatabaseRecordSection::statusColor(QMDatabaseStatus status, const QWidget* widget) {
    if (status == QMDatabaseStatus::error) return qm::hostingStyle::red();
    if (status == QMDatabaseStatus::running) return qm::hostingStyle::green();
    return qm::formRows::secondary(widget);
}

void QMOverviewDatabaseRecordSection::refresh() {
    auto found = redis_ ? appVM_.redis(project_) : appVM_.database(project_);
    const bool had = record_.has_value();
    // built_ lets the first call through even when nothing is found. An empty result equals the
    // initial empty record_, and without the flag the section would never be hidden.
    if (built_ && found == record_) return;
    record_ = std::move(found);
    built_ = true;
    rebuild();
    // Shown only with a record; a section outside any window is left to its owner.
    if (parentWidget()) setVisible(record_.has_value());
    // Sent only when a record appears or disappears. A change within the record, such as its port
    // or status, rebuilds the rows silently.
    if (had != record_.has_value()) Q_EMIT hasRecordChanged(record_.has_value());
}

bool QMOverviewDatabaseRecordSection::event(QEvent* event) {
    // Makes up for the step refresh() skips without a parent, where setVisible(true) would open
    // the section as a window of its own.
    if (event->type() == QEvent::ParentChange && parentWidget()) setVisible(record_.has_value());
    return QGroupBox::event(event);
}

// Needs record_ to be set; rebuild() returns before this call when it isn't.
QWidget* QMOverviewDatabaseRecordSection::connectionRow() {
    const QMDatabase& database = *record_;
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("connection"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    // The password never shows; the copy below carries it.
    auto* text = new MiddleElidedLabel(QString::fromStdString(database.displayConnectionString()), row);
    text->setObjectName(QStringLiteral("connectionText"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(qm::hostingStyle::caption(font()).pointSizeF());
    text->setFont(mono);
    qm::hostingStyle::setTextColor(text, qm::formRows::secondary(this));
    line->addWidget(text, 1);
    auto* copy = new QPushButton(QStringLiteral("Copy"), row);
    copy->setObjectName(QStringLiteral("copyConnection"));
    copy->setToolTip(QStringLiteral("Copy the connection URL, password included"));
    // The button keeps its own copy of the URL, taken when the row is built. When the record
    // changes, refresh() builds a new row with the new URL.
    const QString full = QString::fromStdString(database.connectionString());
    connect(copy, &QPushButton::clicked, this, [full] { QApplication::clipboard()->setText(full); });
    line->addWidget(copy);
    return row;
}

// Builds the whole form anew instead of updating labels, because the set of rows depends on the
// record: a PostgreSQL database gets five, an SQLite one four without a port, and a Redis record
// three, without name and type.
void QMOverviewDatabaseRecordSection::rebuild() {
    qm::formRows::clear(rows_);
    if (!record_) return;
    const QMDatabase& database = *record_;
    const QColor secondary = qm::formRows::secondary(this);
    // Captures by reference, which holds because it is called only within this function.
    auto value = [&](const QString& text, const QString& name) {
        auto* label = qm::outside::label(text, this);
        label->setObjectName(name);
        qm::hostingStyle::setTextColor(label, secondary);
        return label;
    };
    if (!redis_) {
        rows_->addRow(QStringLiteral("Name"), value(QString::fromStdString(database.name), QStringLiteral("name")));
        rows_->addRow(QStringLiteral("Type"), value(typeName(database.type), QStringLiteral("type")));
    }
    if (database.type != QMDatabaseType::sqlite) {
        auto* port = new QLabel(QString::number(database.port), this);
        port->setObjectName(QStringLiteral("port"));
        port->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        rows_->addRow(QStringLiteral("Port"), port);
    }
    rows_->addRow(QStringLiteral("Connection"), connectionRow());
    rows_->addRow(QStringLiteral("Status"), qm::formRows::dotText(statusColor(database.status, this),
                                                                  statusName(database.status), secondary,
                                                                  QStringLiteral("status"), this));
}

// Passes false, so the base looks up the project's database and shows its name and type.
QMOverviewDatabaseSection::QMOverviewDatabaseSection(const QMProject& project, QMAppViewModel& appVM,
                                                     QMServerViewModel&, QMOverviewState&, QWidget* parent)
    : QMOverviewDatabaseRecordSection(QStringLiteral("Database"), false, project, appVM, parent) {
    setObjectName(QStringLiteral("databaseSection"));
    refresh();
}

// Passes true, so the base asks for the project's Redis record and leaves out the name and type
// rows.
QMOverviewRedisSection::QMOverviewRedisSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel&,
                                               QMOverviewState&, QWidget* parent)
    : QMOverviewDatabaseRecordSection(QStringLiteral("Redis"), true, project, appVM, parent) {
    setObjectName(QStringLiteral("redisSection"));
    // Called here and not in the base, so the section is filled, and hidden if it has a parent but
    // no record, before the constructor returns.
    refresh();
}
