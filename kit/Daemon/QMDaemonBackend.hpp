#pragma once

// What the daemon's socket server needs of the component that executes commands:
// `handle` answers one command (failures come back as the result `failure`, it never
// throws) and `eventStream` is the one stream of the backend's events, asked for once.
// `eventInterest`, also asked for once, is where the server records which kinds of
// event have subscribers; a backend that offers none is sent every event.
// `statusSnapshot` answers `status` with a status shared rather than copied (the
// server encodes it where it lies, off the backend's thread); a backend that
// offers none has `status` go through `handle`. `publishedStatus`, called on any
// thread, answers the status `statusSnapshot` would answer at that moment when the
// backend can tell without its own thread, so that a connection served elsewhere
// answers `status` there; none (the default) when it cannot.

#include "Core/Async.hpp"
#include "Daemon/QMEventInterest.hpp"
#include "Protocol/QMDaemonCommand.hpp"
#include "Protocol/QMDaemonResult.hpp"
#include "Protocol/QMEvent.hpp"

#include <memory>

using QMEventStream = QMAsyncStream<QMEvent>;

class QMDaemonBackend {
public:
    virtual ~QMDaemonBackend() = default;
    virtual qm::async<QMDaemonResult> handle(QMDaemonCommand command) = 0;
    virtual std::shared_ptr<QMEventStream> eventStream() = 0;
    virtual std::shared_ptr<QMEventInterest> eventInterest() { return nullptr; }
    virtual qm::async<std::shared_ptr<const QMFullStatus>> statusSnapshot() { co_return nullptr; }
    virtual std::shared_ptr<const QMFullStatus> publishedStatus() { return nullptr; }
};
