// The worker threads of the dialogs that run a caller's long callback: each
// runs one worker function of its dialog and is the dialog's child. The
// worker touches no widget; it reaches the dialog through queued signals, and
// the dialog waits for its workers before it is destroyed (a QThread
// destroyed while it runs aborts the process).
#ifndef TQ_UI_WORKER_THREADS_H
#define TQ_UI_WORKER_THREADS_H

#include <QDialog>
#include <QThread>

namespace tqui
{
// A worker's window: only its worker ends it, so Escape and close requests
// (window manager, shortcut) are ignored; other keys go to the dialog.
class WorkerDialog : public QDialog
{
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

class FunctionThread : public QThread
{
public:
    typedef void (*WorkerFunction)(void* dialog);
    FunctionThread(QObject* dialog, WorkerFunction function)
        : QThread(dialog), m_dialog(dialog), m_function(function)
    {
    }

protected:
    void run() override;

private:
    QObject* m_dialog;
    WorkerFunction m_function;
};

// Waits for every worker thread that is a child of dialog.
void waitForWorkers(QObject& dialog);
}  // namespace tqui

// The button wait's worker.
class WaitKeyEventThread : public tqui::FunctionThread
{
public:
    using FunctionThread::FunctionThread;
};

// The key-pair generator and the key-pair progress worker.
class QGenKeyPairThread : public tqui::FunctionThread
{
public:
    using FunctionThread::FunctionThread;
};

class QGenKey_ProcessThread : public tqui::FunctionThread
{
public:
    using FunctionThread::FunctionThread;
};

// The transaction-data worker: ok() when the transfer succeeded, close()
// when it failed, both delivered queued to the dialog.
class TransDataProgressThread : public tqui::FunctionThread
{
    Q_OBJECT
public:
    using FunctionThread::FunctionThread;

signals:
    void ok();
    void close();
};

#endif
