#pragma once

// SIGTERM and SIGINT, brought into the Qt event loop. The signal handler only
// writes the signal's number into a pipe; a QSocketNotifier on the pipe's
// reading end emits `received` on the GUI thread, where the ordinary quit runs
// (so the services are let go of as for the Quit command). Installed once per
// process; the dispositions are given back when the object goes.

#include <QObject>

#include <csignal>

class QSocketNotifier;

class QMTerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit QMTerminationSignals(QObject* parent = nullptr);
    ~QMTerminationSignals() override;

    // False when the pipe or a handler could not be set up (the signals then
    // keep their default effect).
    bool isInstalled() const { return installed_; }

Q_SIGNALS:
    void received(int signalNumber);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
    bool installed_ = false;
};
