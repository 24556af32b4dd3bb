// Bringing a window up and hiding it.
#ifndef TQ_PLATFORM_APP_H
#define TQ_PLATFORM_APP_H

class QWidget;

// Nothing for NULL; otherwise not minimised, shown, raised and active.
void platformapi_showApp(QWidget* widget);
// Hidden unless NULL.
void platformapi_hideApp(void* widget);

#endif
