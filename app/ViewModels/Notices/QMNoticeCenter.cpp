/*
 * Sorts dismissed notice ids into two sets according to the notice's level. The silenced set is
 * loaded from the preference store at construction and written back on each permanent dismissal,
 * while the snoozed set lives in memory alone. Changes go through qm::assignProperty with the
 * matching signal, which QMNoticeFeed follows to rebuild its list.
 */
#include "ViewModels/Notices/QMNoticeCenter.hpp"

#include "ViewModels/QMProperty.hpp"

#include <QPointer>

QMNoticeCenter::QMNoticeCenter(QMPreferenceStore& defaults, QMNoticeWhatsNewSource* whatsNew, QObject* parent)
    : QObject(parent), defaults_(defaults), whatsNew_(whatsNew) {
    if (auto stored = defaults_.object(silencedKey); stored && stored->is_array()) {
        // Items that aren't strings are skipped, since get<std::string>() would throw on them.
        for (const auto& item : *stored)
            if (item.is_string()) silenced_.insert(item.get<std::string>());
    }
}

void QMNoticeCenter::setRequestedSettingsTab(QMOptionalSettingsTab tab) {
    qm::assignProperty(this, requestedSettingsTab_, tab, &QMNoticeCenter::requestedSettingsTabChanged);
}

bool QMNoticeCenter::isDismissed(const QMNotice& notice) const {
    return snoozed_.contains(notice.id) || silenced_.contains(notice.id);
}

void QMNoticeCenter::dismiss(const QMNotice& notice) {
    // A group is dismissed through its members, recursively: its own id isn't stored, and each
    // member joins the set that its own level asks for.
    if (!notice.members.empty()) {
        for (const auto& member : notice.members) dismiss(member);
        return;
    }
    dismissOne(notice);
}

void QMNoticeCenter::dismissOne(const QMNotice& notice) {
    switch (QMNotice::dismissal(notice.level)) {
        case QMNotice::Dismissal::permanent: {
            auto next = silenced_;
            next.insert(notice.id);
            qm::assignProperty(this, silenced_, std::move(next), &QMNoticeCenter::silencedChanged);
            // std::set iterates in ascending order.
            defaults_.set(nlohmann::json(std::vector<std::string>(silenced_.begin(), silenced_.end())), silencedKey);
            break;
        }
        case QMNotice::Dismissal::untilRelaunch: {
            auto next = snoozed_;
            next.insert(notice.id);
            qm::assignProperty(this, snoozed_, std::move(next), &QMNoticeCenter::snoozedChanged);
            break;
        }
        case QMNotice::Dismissal::never: break;
    }
}

void QMNoticeCenter::resetDismissals() {
    qm::assignProperty(this, snoozed_, QMNoticeIDSet{}, &QMNoticeCenter::snoozedChanged);
    qm::assignProperty(this, silenced_, QMNoticeIDSet{}, &QMNoticeCenter::silencedChanged);
    defaults_.removeObject(silencedKey);
}

QMNotice::Action QMNoticeCenter::openSettings(QMSettingsTab tab) {
    // The action may outlive the centre, so it holds a guarded pointer and does nothing once the
    // centre is gone.
    QPointer<QMNoticeCenter> weak(this);
    return {"Open Settings\u2026", QMNotice::Action::Opens::settings, [weak, tab] {
                if (weak) weak->setRequestedSettingsTab(tab);
            }};
}
