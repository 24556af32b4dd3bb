// The kernel's start and stop, its provider name, its debug trace and the
// calls on the kernel-segment lock.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "CTQCache.h"
#include "KernelConfig.h"
#include "KernelState.h"
#include "LoadTQDevice.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQUtil.h"
#include "PlatformApi.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "TokenKernelShm.h"
#include "TokenLogicLock.h"
#include "tq_paths.h"

// InitTQToken raises this before it attaches the segments and lowers it again if the attach fails.
// TokenKernelShmApi_Initliaze reads it, so during the first start of a process it is already 1.
unsigned long g_dwDllCount = 0;

namespace
{
// Start and stop run at a host's start and end; a host and its flow library
// may both bind the kernel, from different threads.
std::mutex g_startMutex;
// These flags let a start that failed halfway be repeated without binding a library twice. They
// change only under g_startMutex, and FreeTQToken resets only the first.
bool g_bUtilBound = false;
bool g_bDeviceBound = false;
bool g_bSoftAlgBound = false;
// Successful starts not yet freed, per module id (0 for ids outside 1 to 5),
// so that a stop undoes only a start of the same module that succeeded.
unsigned long g_ulBindings[6] = {0, 0, 0, 0, 0, 0};

// Returns a reference so that callers can count in place while they hold g_startMutex. Module 3
// has its own counter, while 0 and 9 share counter 0.
unsigned long& bindingsOf(unsigned long module)
{
    return g_ulBindings[module >= 1 && module <= 5 ? module : 0];
}

// The caller must already hold g_startMutex. The mutex is not recursive, so this function cannot
// take it itself.
unsigned long totalBindings()
{
    unsigned long n = 0;
    for (unsigned long b : g_ulBindings)
        n += b;
    return n;
}
}  // namespace

// Locking form of totalBindings for code outside start and stop. Calling it on a thread that is
// inside InitTQToken or FreeTQToken would lock the mutex twice.
unsigned long KernelBindingCount()
{
    std::lock_guard<std::mutex> guard(g_startMutex);
    return totalBindings();
}

extern "C"
{
    // Binds the utility library, the card locks, the device library and the soft algorithm library
    // in that order, then reads the configuration and attaches the segments. A failure returns at
    // once and keeps what was bound, so the next call resumes from there.
    TQ_EXPORT unsigned long InitTQToken(unsigned long ulModuleName)
    {
        try
        {
            std::lock_guard<std::mutex> guard(g_startMutex);
            if (!g_bUtilBound)
            {
                if (!LoadTQUtilLib())
                    return TQ_ERROR_LIBRARY_MISSING;
                g_bUtilBound = true;
            }
            if (g_pCardLock == nullptr)
            {
                createMutex(TQ_CARD_LOCK_FILE_NAME, &g_pCardLock);
                if (g_pCardLock == nullptr)
                    return TQ_ERROR_LIBRARY_MISSING;
            }
            // Unlike the first card lock, this one is optional: the start goes on when it cannot
            // be created, so users of g_pCardLockApl must expect null.
            if (g_pCardLockApl == nullptr)
                createMutex(TQ_CARD_LOCK_APL_FILE_NAME, &g_pCardLockApl);
            if (!g_bDeviceBound)
            {
                if (!LoadTQDeviceLib())
                    return TQ_ERROR_LIBRARY_MISSING;
                g_bDeviceBound = true;
            }
            if (!g_bSoftAlgBound)
            {
                if (!LoadTQSoftAlgLib())
                    return TQ_ERROR_LIBRARY_MISSING;
                g_bSoftAlgBound = true;
            }
            CTQCache::IsSupportCache();
            InitConfigValue();
            // Must precede the attach, which compares the count with 1 to choose whose cached PINs
            // it clears. In cache mode 2 a second start arrives there with 2 and leaves other
            // processes' PINs alone.
            ++g_dwDllCount;
            unsigned long rc = TokenKernelShmApi_Initliaze(ulModuleName);
            if (rc != 0)
            {
                // A start that failed is no load of the kernel.
                --g_dwDllCount;
                return rc;
            }
            ++bindingsOf(ulModuleName);
            return 0;
        }
        catch (...)
        {
            // No exception may cross the C interface, so any that is thrown becomes an error code.
            return TQ_ERROR_GENERAL;
        }
    }

    // Undoes one successful start of the same module. After two starts of module 1 and one of
    // module 3, the first two matching stops only count down, and the third also clears the
    // configuration and frees the utility library.
    TQ_EXPORT void FreeTQToken(unsigned long ulModuleName)
    {
        try
        {
            std::lock_guard<std::mutex> guard(g_startMutex);
            CTQCache::IsSupportCache();
            unsigned long& bindings = bindingsOf(ulModuleName);
            if (bindings == 0)
                return;  // no start of this module succeeded
            --bindings;
            if (g_dwDllCount > 0)
                --g_dwDllCount;
            // Runs on every matched stop, because the segment layer keeps its own attach count and
            // detaches when that runs out.
            TokenKernelShmApi_Finalize(ulModuleName);
            if (totalBindings() > 0)
                return;  // another binding of this process still works with the kernel
            ClearConfigValue();
            FreeTQUtilLib();
            g_bUtilBound = false;
        }
        catch (...)
        {
        }
    }

    // The size includes the terminator. For the name "ABC" a null pszName yields 4, and a buffer
    // of 3 is refused with 4 written back to pulNameLen.
    TQ_EXPORT unsigned long TQToken_GetProviderName(char* pszName, unsigned long* pulNameLen)
    {
        try
        {
            if (pulNameLen == nullptr)
                return TQ_ERROR_INVALID_ARG;
            char name[TQ_CFG_NAME_LEN] = {0};
            snprintf(name, sizeof name, "%s", g_szCSPName);
            // The configured name wins; the configuration file is asked only when that name is
            // empty and the utility library's function is bound.
            if (name[0] == '\0' && TQUtil_GetIniStringA != nullptr)
            {
                unsigned long len = sizeof name;
                if (TQUtil_GetIniStringA(TQ_CFG_SECTION_TOKEN, "CSPName", "", name, &len,
                                         TQ_PATH_CONFIG_FILE) != 0)
                    name[0] = '\0';
                // Ends the text whatever the call left in the buffer, so strlen below stays inside
                // it.
                name[sizeof name - 1] = '\0';
            }
            // With no name from either source, pulNameLen keeps the caller's value.
            if (name[0] == '\0')
                return static_cast<unsigned long>(-1);
            unsigned long size = static_cast<unsigned long>(strlen(name)) + 1;
            if (pszName == nullptr)
            {
                *pulNameLen = size;
                return 0;
            }
            if (*pulNameLen < size)
            {
                *pulNameLen = size;
                return TQ_ERROR_BUFFER_TOO_SMALL;
            }
            memcpy(pszName, name, size);
            *pulNameLen = size;
            return 0;
        }
        catch (...)
        {
            return TQ_ERROR_GENERAL;
        }
    }

    // Appends one line when ulLevelMask shares a bit with the Debug setting and LogFile is set.
    // With Debug 0x4000, a call with mask 1 writes nothing.
    TQ_EXPORT void TQToken_DebugTrace(unsigned long ulLevelMask, const char* pszSource, long lLine,
                                      const char* pszFormat, ...)
    {
        // Tracing may sit between a failed call and the caller's look at its error, so the last
        // error is put back at the end, even after an exception.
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
                        snprintf(head, sizeof head, "%s %s(%ld): Process(%ld)_Thread(%ld)-->",
                                 stamp, pszSource ? pszSource : "", lLine, GetCurrentProcessId(),
                                 static_cast<long>(GetCurrentThreadId()));
                    // snprintf returns the length it wanted, not what it stored. A head of 700
                    // characters is cut to 511, and strlen then gives the real length.
                    std::string line(head, headLen > 0 && headLen < static_cast<int>(sizeof head)
                                               ? static_cast<size_t>(headLen)
                                               : strlen(head));
                    va_list args;
                    va_start(args, pszFormat);
                    va_list copy;
                    // The measuring pass uses up its argument list, so it works on a copy and args
                    // stays fresh for the real formatting.
                    va_copy(copy, args);
                    int need = vsnprintf(nullptr, 0, pszFormat, copy);
                    va_end(copy);
                    if (need > 0)
                    {
                        size_t at = line.size();
                        // The extra byte is for the terminator vsnprintf writes. Text of 4
                        // characters grows the line by 5, and the resize after it drops the
                        // terminator again.
                        line.resize(at + static_cast<size_t>(need) + 1);
                        vsnprintf(&line[at], static_cast<size_t>(need) + 1, pszFormat, args);
                        line.resize(at + static_cast<size_t>(need));
                    }
                    va_end(args);
                    line.push_back('\n');
                    // No symbolic link redirects the trace; one write keeps a line whole.
                    int fd =
                        open(logFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
                    // A log file that cannot be opened loses the line without telling the caller.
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

    TQ_EXPORT unsigned long TQToken_CreateWinLock(void)
    {
        return TokenKernelShm_CreateWinProcLock();
    }

    TQ_EXPORT unsigned long TQToken_DestroyWinLock(void)
    {
        // The check makes a missing lock an error here, since the destroy call itself succeeds on
        // null.
        if (!TokenKernelShm_HasLock())
            return TQ_ERROR_INVALID_ARG;
        return TokenKernelShm_DestroyWinProcLock();
    }

    TQ_EXPORT unsigned long TQToken_WinLock(void)
    {
        return TokenKernelShm_WinProcLock();
    }

    TQ_EXPORT unsigned long TQToken_WinUnLock(void)
    {
        return TokenKernelShm_WinProcUnLock();
    }

}  // extern "C"

TQ_EXPORT unsigned long TQToken_KillProcessW(const char* /*pszName*/)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT unsigned long TQToken_SCSISvr(void* /*pReserved1*/, void* /*pReserved2*/,
                                        const char* /*pszText*/, unsigned long /*ulReserved*/)
{
    return 0;
}
