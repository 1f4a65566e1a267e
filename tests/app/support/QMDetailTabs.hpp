#pragma once

// Finding a tab of a project's detail: the detail makes a tab when it is first
// shown, so a tab not shown yet is asked for rather than looked for.

#include "Views/ProjectDetail/QMProjectDetailView.hpp"

#include <QWidget>

namespace qmtest {

// The tab of class Tab of the detail `root` is, made now when it was not yet
// shown; below any other `root`, the first widget of that class.
template <class Tab>
Tab* detailTab(QWidget* root) {
    if (auto* detail = qobject_cast<QMProjectDetailView*>(root)) {
        for (auto kind : QMDetailTab::allCases)
            if (auto* tab = qobject_cast<Tab*>(detail->tab({kind}))) return tab;
        return nullptr;
    }
    return root ? root->findChild<Tab*>() : nullptr;
}

}  // namespace qmtest
