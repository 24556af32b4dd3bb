/*
 * Keeps two pieces of state between calls: whether libTQUtil is bound and which widget is the
 * parent. initContext and freeContext switch the first, and configUInt and currentLanguageFile
 * consult it to choose between the library and a built-in answer.
 */
#include "UIContext.h"

#include <cstdio>

#include <QPointer>
#include <QWidget>

#include "LoadTQUtil.h"
#include "SystemPath.h"
#include "tq_paths.h"

namespace tqui
{
namespace
{
// Set while libTQUtil is bound and the configuration path is known.
bool s_utilBound = false;
QPointer<QWidget> s_parent;
}  // namespace

unsigned long initContext()
{
    const int loaded = LoadTQUtilLib();
    if (loaded != 0)
        getConfigFilePath(g_szConfigFilePath);
    // Only the low 16 bits count as bound: a result of 0x10000 would fill the path yet return 0.
    s_utilBound = (loaded & 0xFFFF) != 0;
    return s_utilBound ? 1 : 0;
}

unsigned long freeContext()
{
    // Cleared before the unload, so neither reader calls into a library that is gone.
    s_utilBound = false;
    return static_cast<unsigned long>(FreeTQUtilLib());
}

void setParentWidget(QWidget* parent)
{
    s_parent = parent;
}

QWidget* parentWidget()
{
    return s_parent.data();
}

unsigned int configUInt(const char* section, const char* key, unsigned int defaultValue)
{
    if (!s_utilBound)
        return defaultValue;
    return TQUtil_GetIniUIntA(section, key, defaultValue, g_szConfigFilePath);
}

void currentLanguageFile(char (&fileName)[MAX_PATH])
{
    if (s_utilBound)
        getLanguageFileName(fileName);
    else
        snprintf(fileName, sizeof fileName, "%s%s.qm", TQ_PATH_LANGUAGE_DIR,
                 TQ_DEFAULT_LANGUAGE_CODE);
}
}  // namespace tqui
