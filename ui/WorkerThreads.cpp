/*
 * Runs a dialog's worker function on a child thread, keeps Escape and close requests from ending
 * the window meanwhile, and waits for the threads at the end.
 */
#include "WorkerThreads.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "TQGuard.h"

namespace tqui
{
void WorkerDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
    {
        // QDialog would answer Escape with reject().
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void WorkerDialog::closeEvent(QCloseEvent* event)
{
    event->ignore();
}

void FunctionThread::run()
{
    // An exception thrown on a worker would end the process.
    TQGuard([this] { m_function(m_dialog); });
}

void waitForWorkers(QObject& dialog)
{
    // Blocks without a time limit, so a worker that needs this thread's event loop to finish would
    // never return.
    for (QThread* worker : dialog.findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly))
        worker->wait();
}
}  // namespace tqui
