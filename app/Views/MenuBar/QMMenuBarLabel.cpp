/*
 * Each refresh() turns the inputs into one number, waitingCount_, from which the badge, the
 * tooltip and waitingCountChanged() follow, and separately hands the notices to the notifier when
 * their ids differ from those last sent. The constructor makes the tray item for a count of zero,
 * subscribes to posted requests and ends with a refresh, so the real state shows without an
 * outside call. After that nothing here watches the inputs: a change shows when refresh() is
 * called again. Callables in Inputs may be empty, and each is tested before it is called.
 */
#include "Views/MenuBar/QMMenuBarLabel.hpp"

#include "Models/MenuBar/QMMenuBarRules.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "Services/Support/QMBrand.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {
bool appearanceIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5; }
}  // namespace

QMMenuBarLabel::QMMenuBarLabel(Inputs inputs, bool useTray, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)) {
    if (useTray) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setIcon(icon(false, appearanceIsDark()));
        tray_->setToolTip(accessibilityLabel());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Left, double and context clicks lead to the same signal; a middle click does
            // nothing.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
                reason == QSystemTrayIcon::Context)
                Q_EMIT activated(tray_->geometry());
        });
        tray_->show();
    }
    // Requests from system notifications and notices, one at a time, in the
    // order posted.
    connect(&QMAppNotificationCenter::shared(), &QMAppNotificationCenter::posted, this, [this](const QString& name) {
        if (name == QLatin1String(QMAppNotificationCenter::openMainWindow)) {
            if (inputs_.openMainWindow) inputs_.openMainWindow();
        } else if (name == QLatin1String(QMAppNotificationCenter::openSettingsWindow)) {
            if (inputs_.openSettingsWindow) inputs_.openSettingsWindow();
        }
    });
    refresh();
}

QMMenuBarLabel::~QMMenuBarLabel() = default;

bool QMMenuBarLabel::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon QMMenuBarLabel::icon(bool badged, bool dark) {
    QIcon result;
    // One pixmap is drawn per size, so that the desktop can pick a fitting one instead of scaling
    // a single drawing.
    for (int size : {16, 18, 22, 24, 32, 36, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // A plain mark follows the panel's colour; the badged one is drawn in
        // white on a dark panel and black otherwise, with the badge in the
        // brand colour.
        const QColor ink = dark ? Qt::white : Qt::black;
        QMBrand::drawMark(painter, QRectF(0, 0, size, size), ink,
                          badged ? std::optional<QColor>(QMBrand::ember()) : std::nullopt,
                          QMBrand::MarkVariant::menuBar);
        painter.end();
        result.addPixmap(pixmap);
    }
    // A mask lets the platform recolour the icon, which would lose the badge's colour; the badged
    // icon is therefore left as drawn.
    if (!badged) result.setIsMask(true);
    return result;
}

QString QMMenuBarLabel::accessibilityLabel() const {
    return QString::fromStdString(QMMenuBarRules::accessibilityLabel(waitingCount_));
}

void QMMenuBarLabel::refresh() {
    const bool accepted = inputs_.accepted && inputs_.accepted();
    // Before the agreement is accepted the list is empty, for the count and for the notifier
    // alike.
    const auto notices = accepted && inputs_.notices ? inputs_.notices() : std::vector<QMNotice>{};
    const auto unread = inputs_.unreadMail ? inputs_.unreadMail() : 0;
    const auto count = QMMenuBarRules::waitingCount(notices, accepted, unread);
    // The icon depends on whether something waits, not on how much: going from 0 to 2 redraws it,
    // while 2 to 3 changes just the tooltip and emits the signal.
    const bool badgeChanged = (count >= 1) != (waitingCount_ >= 1);
    const bool countChanged = count != waitingCount_;
    waitingCount_ = count;
    if (tray_) {
        if (badgeChanged) tray_->setIcon(icon(count >= 1, appearanceIsDark()));
        tray_->setToolTip(accessibilityLabel());
    }
    if (countChanged) Q_EMIT waitingCountChanged();

    // The notifier hears the whole list each time its ids (in order) change,
    // and once at the start.
    std::vector<std::string> ids;
    ids.reserve(notices.size());
    for (const auto& notice : notices) ids.push_back(notice.id);
    // The flag is needed for a first list that is empty: its ids equal the empty notifiedIDs_, and
    // the notifier would otherwise not hear of it.
    if (!notifiedOnce_ || ids != notifiedIDs_) {
        notifiedOnce_ = true;
        notifiedIDs_ = std::move(ids);
        if (inputs_.notify) inputs_.notify(notices);
    }
}
