/*
 * Shows or hides a widget, accepting null.
 */
#include "PlatformApp.h"

#include <QWidget>

void platformapi_showApp(QWidget* widget)
{
    if (widget == nullptr)
        return;
    const Qt::WindowStates state = widget->windowState();
    // Only the minimised bit is cleared, so a window maximised before it was minimised comes back
    // maximised.
    if (state & Qt::WindowMinimized)
        widget->setWindowState((state & ~Qt::WindowMinimized) | Qt::WindowActive);
    if (widget->isHidden())
        widget->show();
    widget->raise();
    widget->activateWindow();
}

void platformapi_hideApp(void* widget)
{
    if (widget != nullptr)
        static_cast<QWidget*>(widget)->hide();
}
