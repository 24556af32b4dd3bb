// The kernel's debug trace: one line, in the runtime log's layout, appended to
// [TQTokenInfo] LogFile when the level mask meets [TQTokenInfo] Debug.
#include "core/KernelTrace.h"

#include "LoadTQUtil.h"
#include "PlatformApi.h"
#include "TQLog.h"
#include "core/KernelConfig.h"
#include "tq_paths.h"

void KernelTraceV(unsigned long ulLevelMask, const char* pszSource, long lLine,
                  const char* pszFormat, va_list args)
{
    // Reading the settings may touch the last error too.
    unsigned long saved = GetLastError();
    if (pszFormat != nullptr && TQUtil_GetIniUIntA != nullptr && TQUtil_GetIniStringA != nullptr)
    {
        unsigned long debug =
            TQUtil_GetIniUIntA(TQ_CFG_SECTION_TOKEN, "Debug", 0, TQ_PATH_CONFIG_FILE);
        char logFile[TQ_CFG_NAME_LEN] = {0};
        unsigned long len = sizeof logFile;
        if (TQUtil_GetIniStringA(TQ_CFG_SECTION_TOKEN, "LogFile", "", logFile, &len,
                                 TQ_PATH_CONFIG_FILE) != 0)
            logFile[0] = '\0';
        logFile[sizeof logFile - 1] = '\0';
        if ((ulLevelMask & debug) != 0 && logFile[0] != '\0')
            TQLog::WriteLineTo(logFile, pszSource, lLine, pszFormat, args);
    }
    SetLastError(saved);
}
