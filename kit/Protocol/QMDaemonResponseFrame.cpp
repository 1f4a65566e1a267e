#include "QMDaemonResponseFrame.hpp"

#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonResponse.hpp"

namespace qm::frame {

std::string encodeResponse(const QMUUID& id, const QMDaemonResult& result) {
    // The members in the order the response's own encoding writes them.
    std::string frame(headerByteCount, '\0');
    frame += R"({"id":)";
    qm::json::writeSocketText(frame, id);
    frame += R"(,"result":)";
    qm::json::writeSocketText(frame, result);
    frame += '}';
    finishFrame(frame);
    return frame;
}

}  // namespace qm::frame
