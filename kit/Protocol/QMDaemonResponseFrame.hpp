#pragma once

// The frame of a reply written straight from its result.

#include "Core/QMUUID.hpp"
#include "Protocol/QMDaemonResult.hpp"

#include <string>

namespace qm::frame {

// The frame of the response to request `id`: the same bytes as encoding
// QMDaemonResponse{id, result}, written from `result` where it lies (a status
// lists every project with its variables; it is not copied to be sent).
// Throws as encodeMessage does.
std::string encodeResponse(const QMUUID& id, const QMDaemonResult& result);
// The same for the result `status` of `status`, written from it where it lies.
std::string encodeStatusResponse(const QMUUID& id, const QMFullStatus& status);

}  // namespace qm::frame
