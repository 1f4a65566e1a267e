#pragma once

// The mail catcher's settings in this process's settings suite, cleared when
// a test begins and again when it ends.

#include "Services/Support/QMDefaults.hpp"

namespace qmtest {

struct ScopedMailSettings {
    ScopedMailSettings() { clear(); }
    ~ScopedMailSettings() { clear(); }
    static void clear() {
        QMDefaults::store().removeObject("qm.mailEnabled");
        QMDefaults::store().removeObject("qm.mailSMTPPort");
    }
};

}  // namespace qmtest
