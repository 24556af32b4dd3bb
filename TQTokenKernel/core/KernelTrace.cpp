// The kernel's debug trace: one line per call into [TQTokenInfo] LogFile when
// the level mask meets [TQTokenInfo] Debug.
#include "core/KernelTrace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "LoadTQUtil.h"
#include "PlatformApi.h"
#include "core/KernelConfig.h"
#include "tq_paths.h"

void KernelTraceV(unsigned long ulLevelMask, const char* pszSource, long lLine,
                  const char* pszFormat, va_list args)
{
    unsigned long saved = GetLastError();
    try
    {
        if (pszFormat != nullptr && TQUtil_GetIniUIntA != nullptr &&
            TQUtil_GetIniStringA != nullptr)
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
            {
                time_t now = time(nullptr);
                struct tm t;
                localtime_r(&now, &t);
                char stamp[64];
                snprintf(stamp, sizeof stamp, "%d/%.2d/%.2d %.2d:%.2d:%.2d", t.tm_year + 1900,
                         t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
                char head[512];
                int headLen =
                    snprintf(head, sizeof head, "%s %s(%ld): Process(%ld)_Thread(%ld)-->", stamp,
                             pszSource ? pszSource : "", lLine, GetCurrentProcessId(),
                             static_cast<long>(GetCurrentThreadId()));
                std::string line(head, headLen > 0 && headLen < static_cast<int>(sizeof head)
                                           ? static_cast<size_t>(headLen)
                                           : strlen(head));
                va_list copy;
                va_copy(copy, args);
                int need = vsnprintf(nullptr, 0, pszFormat, copy);
                va_end(copy);
                if (need > 0)
                {
                    size_t at = line.size();
                    line.resize(at + static_cast<size_t>(need) + 1);
                    vsnprintf(&line[at], static_cast<size_t>(need) + 1, pszFormat, args);
                    line.resize(at + static_cast<size_t>(need));
                }
                line.push_back('\n');
                // No symbolic link redirects the trace; one write keeps a line whole.
                int fd =
                    open(logFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd >= 0)
                {
                    ssize_t ignored = write(fd, line.data(), line.size());
                    (void)ignored;
                    close(fd);
                }
            }
        }
    }
    catch (...)
    {
    }
    SetLastError(saved);
}
