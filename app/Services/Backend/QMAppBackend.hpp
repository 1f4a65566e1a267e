#pragma once

// Where the application's commands go. Two forms behind one interface:
//
// - QMDaemonClientBackend: the daemon's socket (the daemon owns the services);
// - QMInProcessBackend: the kit's own daemon service, run inside this process on
//   the kit thread (this application owns the services).
//
// Both speak the daemon's protocol (commands, results, events), so a view model
// has one code path for "ask the owner of the services". Every member is called
// from a GUI coroutine and resumes it on the GUI thread; the work itself runs on
// the kit thread. A cancelled GUI task stops waiting; the command still runs to
// its end.

#include "Core/Async.hpp"
#include "Daemon/QMDaemonBackend.hpp"
#include "Protocol/QMDaemonCommand.hpp"
#include "Protocol/QMDaemonResult.hpp"

#include <memory>
#include <string>

class QMAppBackend {
public:
    enum class Form { daemon, inProcess };

    virtual ~QMAppBackend() = default;

    virtual Form form() const = 0;
    bool isDaemon() const { return form() == Form::daemon; }

    // Runs the command and answers its result; a `failure` result is thrown as
    // its QMDaemonError, and transport errors are thrown as they come.
    virtual qm::async<QMDaemonResult> send(QMDaemonCommand command) = 0;

    // Like send, for a command that must not wait behind a long one sent
    // before it (a cancel of a running import): the daemon form sends it over
    // a connection of its own, as the daemon answers one connection's
    // commands in turn; the in-process form runs it at once.
    virtual qm::async<QMDaemonResult> sendBeside(QMDaemonCommand command) { return send(std::move(command)); }

    // The stream of every event. It ends when the connection to the owner of the
    // services ends (the daemon went away, or disconnect()). The daemon form
    // subscribes afresh on every call; the in-process form answers its one stream.
    virtual qm::async<std::shared_ptr<QMEventStream>> events() = 0;

    // Lets go of the owner of the services: the daemon form closes its
    // connection (the daemon keeps running); the in-process form shuts the
    // services down (servers, engines, listeners) and ends its event stream.
    // Never throws; may be repeated.
    virtual qm::async<void> disconnect() = 0;
};
