// What libTQUI keeps between calls: the binding of libTQUtil with the
// configuration path (TQUI_InitCtx, TQUI_FreeCtx) and the parent widget of
// the dialogs that take one (TQUI_SetParentHwnd).
#ifndef TQ_UI_CONTEXT_H
#define TQ_UI_CONTEXT_H

#include <QtGlobal>

#include "PlatformApi.h"

QT_BEGIN_NAMESPACE
class QWidget;
QT_END_NAMESPACE

namespace tqui
{
// Binds libTQUtil and fills the configuration path: 1, or 0 when it cannot be bound.
unsigned long initContext();
// Unbinds libTQUtil: the unloader's result.
unsigned long freeContext();

// The parent widget last set, or null once it has been destroyed.
void setParentWidget(QWidget* parent);
QWidget* parentWidget();

// [section] key of Config.ini as a number. Before initContext (and after
// freeContext) no configuration can be read: the built-in default.
unsigned int configUInt(const char* section, const char* key, unsigned int defaultValue);

// The current translation file: the language directory, the code of
// Language.ini and ".qm"; before initContext the built-in language's file.
void currentLanguageFile(char (&fileName)[MAX_PATH]);
}  // namespace tqui

#endif
