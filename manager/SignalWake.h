// The Unix signals the key manager answers (SIGUSR2 show, SIGUSR1 quit,
// SIGXFSZ reload certificates, SIGWINCH re-read the PIN state; SIGTERM,
// SIGHUP and SIGINT quit as SIGUSR1 does), carried to the
// GUI thread through a pipe: a handler only writes the signal's number, and
// the GUI thread acts once its event loop watches the pipe. The signals that
// end the program at once (SIGQUIT, SIGABRT, a crash's SIGSEGV or SIGBUS and
// every other one whose default is to end it) still end it by the signal,
// after a handler has cleared what the program cached for others to read.
#ifndef TQ_SIGNAL_WAKE_H
#define TQ_SIGNAL_WAKE_H

#include <QObject>

class QSocketNotifier;

class SignalWake : public QObject
{
    Q_OBJECT

public:
    // Makes the pipe and installs the handlers, then unblocks the
    // signals (a blocked one waits for this moment). Called first thing in
    // main, so that a signal never ends a starting program; what arrives
    // before start() waits in the pipe. false when the pipe or a handler
    // cannot be set up.
    static bool install();

    // From now on a signal that ends the program at once first runs clear
    // (async-signal-safe, on the thread the signal reached); null: nothing
    // runs (before the library clear lives in is unloaded).
    static void clearAtFatalSignals(void (*clear)(void));

    explicit SignalWake(QObject* parent = nullptr);
    ~SignalWake() override;

    // Once the calling (GUI) thread's event loop runs, each signal, those
    // that arrived earlier first, is emitted there as arrived().
    void start();

Q_SIGNALS:
    void arrived(int signum);

private Q_SLOTS:
    void drain();

private:
    QSocketNotifier* m_notifier = nullptr;
};

#endif
