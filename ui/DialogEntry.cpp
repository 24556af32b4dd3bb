#include "DialogEntry.h"

#include <cstring>

#include <QApplication>
#include <QDesktopWidget>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

namespace tqui
{
bool onGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return qobject_cast<QApplication*>(app) != nullptr && QThread::currentThread() == app->thread();
}

namespace
{
// Quits the loop when the dialog is hidden by the program (a minimised
// window's spontaneous hide does not end it) or destroyed.
class ModalLoop : public QObject
{
public:
    explicit ModalLoop(QDialog& dialog)
    {
        dialog.installEventFilter(this);
        connect(&dialog, &QObject::destroyed, &m_loop, &QEventLoop::quit);
    }
    void run() { m_loop.exec(QEventLoop::DialogExec); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide && !event->spontaneous())
            m_loop.quit();
        return false;
    }

private:
    QEventLoop m_loop;
};
}  // namespace

int execModal(QDialog& dialog)
{
    QPointer<QDialog> guard(&dialog);
    const bool wasShowModal = dialog.testAttribute(Qt::WA_ShowModal);
    dialog.setAttribute(Qt::WA_ShowModal, true);
    dialog.setResult(0);
    {
        ModalLoop loop(dialog);
        dialog.show();
        // A dialog may end while it is shown; the loop then has nothing to wait for.
        if (guard && dialog.isVisible())
            loop.run();
    }
    if (!guard)
        return QDialog::Rejected;
    dialog.setAttribute(Qt::WA_ShowModal, wasShowModal);
    return dialog.result();
}

bool labelFits(const char* label, size_t size)
{
    return label == nullptr || strnlen(label, size) < size;
}

void copyLabel(char* buffer, size_t size, const char* label)
{
    std::memset(buffer, 0, size);
    if (label != nullptr)
        std::memcpy(buffer, label, strnlen(label, size - 1));
}

void moveFromDesktopCentre(QWidget& window, int dx, int dy)
{
    const QRect desktop = QApplication::desktop()->geometry();
    window.move(desktop.width() / 2 + dx, desktop.height() / 2 + dy);
}
}  // namespace tqui
