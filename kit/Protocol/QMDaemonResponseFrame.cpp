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

std::string encodeStatusResponse(const QMUUID& id, const QMFullStatus& status) {
    // As encodeResponse writes the result's one case with its one payload.
    std::string frame(headerByteCount, '\0');
    frame += R"({"id":)";
    qm::json::writeSocketText(frame, id);
    frame += R"(,"result":{")";
    frame += QMDaemonResult::Status::caseName;
    frame += R"(":{"_0":)";
    qm::json::writeSocketText(frame, status);
    frame += "}}}";
    finishFrame(frame);
    return frame;
}

}  // namespace qm::frame
