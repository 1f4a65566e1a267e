#include "QMGalleryChecks.hpp"

#include "QMGallery.hpp"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace qm::gallery {

namespace {

// Raw pieces of the hostile values: any of them in a text that Qt reads as
// markup means the value went in unescaped.
bool carriesRawMarkup(const QString& text) {
    return text.contains(QLatin1String("<img src=")) || text.contains(QLatin1String(boldMarker)) ||
           text.contains(QLatin1String(entityMarker));
}

// The hostile entity's "&" left single in a text whose "&" marks a shortcut.
bool takesShortcut(const QString& text) {
    return text.contains(QLatin1String(entityMarker)) && !text.contains(QLatin1String("&&lt;qm&&gt;"));
}

QString where(const QObject* object) {
    QStringList path;
    for (auto* o = object; o; o = o->parent()) {
        const auto name = o->objectName();
        path.prepend(QString::fromLatin1(o->metaObject()->className()) + (name.isEmpty() ? QString() : "#" + name));
    }
    return path.join(QLatin1String(" > "));
}

QString excerpt(const QString& text) {
    QString one = text.left(160);
    one.replace(QLatin1Char('\n'), QChar(0x21b5));
    return one;
}

void checkModel(const QAbstractItemModel* model, const QModelIndex& parent, int depth, const QString& owner,
                QStringList& findings) {
    if (!model || depth > 3) return;
    const int rows = std::min(model->rowCount(parent), 300);
    const int columns = std::min(model->columnCount(parent), 40);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const auto index = model->index(row, column, parent);
            for (int role : {int(Qt::ToolTipRole), int(Qt::WhatsThisRole)}) {
                const auto value = index.data(role).toString();
                // One finding tells of the whole model.
                if (carriesRawMarkup(value)) {
                    findings << owner + QStringLiteral(": item %1,%2 tooltip: ").arg(row).arg(column) + excerpt(value);
                    return;
                }
            }
            if (column == 0 && model->hasChildren(index)) checkModel(model, index, depth + 1, owner, findings);
        }
    }
    if (!parent.isValid()) {
        for (int column = 0; column < columns; ++column) {
            const auto value = model->headerData(column, Qt::Horizontal, Qt::ToolTipRole).toString();
            if (carriesRawMarkup(value)) findings << owner + ": header tooltip: " + excerpt(value);
        }
    }
}

void checkWidget(QWidget* widget, QStringList& findings) {
    const auto owner = where(widget);
    if (carriesRawMarkup(widget->toolTip())) findings << owner + ": tooltip: " + excerpt(widget->toolTip());
    if (carriesRawMarkup(widget->whatsThis())) findings << owner + ": what's this: " + excerpt(widget->whatsThis());
    // A menu shows no tooltips unless asked to; a tool button shows its
    // action's. Every item's and button's "&" must stay a character.
    auto* menu = qobject_cast<QMenu*>(widget);
    for (auto* action : widget->actions()) {
        if ((!menu || menu->toolTipsVisible()) && carriesRawMarkup(action->toolTip()))
            findings << owner + ": action tooltip: " + excerpt(action->toolTip());
        if (takesShortcut(action->text())) findings << owner + ": action text marks a shortcut: " + excerpt(action->text());
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && takesShortcut(button->text()))
        findings << owner + ": button text marks a shortcut: " + excerpt(button->text());
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->textFormat() != Qt::PlainText && carriesRawMarkup(label->text()))
            findings << owner + ": label reads markup: " + excerpt(label->text());
    }
    if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
        for (int i = 0; i < tabs->count(); ++i) {
            if (carriesRawMarkup(tabs->tabToolTip(i))) findings << owner + ": tab tooltip: " + excerpt(tabs->tabToolTip(i));
            if (takesShortcut(tabs->tabText(i))) findings << owner + ": tab text marks a shortcut: " + excerpt(tabs->tabText(i));
        }
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) checkModel(combo->model(), {}, 0, owner, findings);
    // A header shows its view's model, which the view itself is checked for.
    if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && !qobject_cast<QHeaderView*>(widget))
        checkModel(view->model(), {}, 0, owner, findings);
    if (auto* edit = qobject_cast<QTextEdit*>(widget)) {
        // A document built from markup shows the bold and the entity as text
        // of their own: the hostile value went in as HTML.
        const auto shown = edit->document()->toPlainText();
        if (shown.contains(QLatin1String("qm<qm>")) || shown.contains(QLatin1String("qm</b><qm>")))
            findings << owner + ": document reads markup: " + excerpt(shown);
    }
}

}  // namespace

QStringList markupFindings(QWidget* root) {
    QStringList findings;
    if (!root) return findings;
    checkWidget(root, findings);
    for (auto* child : root->findChildren<QWidget*>()) checkWidget(child, findings);
    return findings;
}

OpenWatch::OpenWatch(const QString& folder) : folder_(folder) {
    const QByteArray path = folder.toLocal8Bit();
    fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ >= 0) {
        if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN | FAN_ACCESS | FAN_ONDIR | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            path.constData()) == 0) {
            ownOnly_ = true;
            return;
        }
        ::close(fd_);
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    if (::inotify_add_watch(fd_, path.constData(), IN_OPEN | IN_ACCESS) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

OpenWatch::~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
}

QStringList OpenWatch::opened() {
    if (fd_ < 0) return {};
    return ownOnly_ ? openedByThisProgram() : openedByAnyone();
}

QStringList OpenWatch::openedByThisProgram() {
    QStringList names;
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const auto length = ::read(fd_, buffer, sizeof buffer);
        if (length <= 0) break;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (auto left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) continue;
            char target[4096] = {};
            const auto size =
                ::readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), target, sizeof target - 1);
            ::close(event->fd);
            if (event->pid != ::getpid()) continue;
            const QString path = size > 0 ? QString::fromLocal8Bit(target, static_cast<qsizetype>(size)) : QString();
            const QString name = path == folder_ || path.isEmpty() ? QStringLiteral("(the folder)")
                                                                   : path.section(QLatin1Char('/'), -1);
            if (!names.contains(name)) names << name;
        }
    }
    return names;
}

QStringList OpenWatch::openedByAnyone() {
    QStringList names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const auto length = ::read(fd_, buffer, sizeof buffer);
        if (length <= 0) break;
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const QString name = event->len ? QString::fromLocal8Bit(event->name) : QStringLiteral("(the folder)");
            if (!names.contains(name)) names << name;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return names;
}

}  // namespace qm::gallery
