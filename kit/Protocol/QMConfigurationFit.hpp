#pragma once

// A configuration larger than one answer can carry (one stored before the
// configuration had its bound, or grown since by what the engines reported)
// is answered in part, so that a window can always attach: the projects (each
// with its server) and the databases that fit, in their order, and the others
// left out, which the daemon's log names by count.

#include "Protocol/QMDaemonResult.hpp"
#include "Protocol/QMEvent.hpp"

#include <cstddef>
#include <string>

namespace qm::fit {

struct LeftOut {
    std::size_t projects = 0;
    std::size_t databases = 0;
    // Error texts were cut to fit (every record kept).
    bool errorsCut = false;

    // Whether records were left out.
    bool any() const { return projects > 0 || databases > 0; }
    // Whether anything was changed to fit: the fitted copy is the one to send.
    bool changed() const { return any() || errorsCut; }
    // "3 projects and 1 database".
    std::string inWords() const;
};

// The result, or event, made to fit one frame when it lists the configuration
// (status, projects, databases, the package-update checks of the projects, and
// their events); what was left out.
LeftOut fitResult(QMDaemonResult& result);
LeftOut fitEvent(QMEvent& event);
LeftOut fitStatus(QMFullStatus& status);

}  // namespace qm::fit
